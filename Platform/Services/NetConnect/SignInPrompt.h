#pragma once

#include "Platform/Foundation/URL.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

using NCRequestID = uint64_t; // 0: none

// What the sign-in dialog shows. The same dialog serves a sign-in and a mount whose account lacks access.
struct SignInRequest {
    NCRequestID requestID = 0;
    kl::URL url = kl::URL::fileURL("/");
    std::string serverName;    // for display
    std::string shareName;     // empty when signing in to the server
    std::string suggestedUser; // from the URL, or the last attempt
    bool passwordOnly = false; // ask for the password alone
    int attempt = 1;
    std::optional<std::string>
        problem; // why it asks again ("The user name or password you entered isn’t correct.")
};

struct SignInAnswer {
    std::string user;
    std::string password;
};

// The sign-in dialog, implemented by the user-interface layer (tests and scripts answer with fakes). Called
// on the main run loop; `answer` may be called from any thread, exactly once: with credentials, or with
// nothing when the user cancelled.
class SignInPrompt {
public:
    virtual ~SignInPrompt() = default;
    virtual void promptForSignIn(const SignInRequest& request,
                                 std::function<void(std::optional<SignInAnswer>)> answer) = 0;
    // The request was closed while the dialog was up: take it down; a later answer is ignored.
    virtual void dismissSignIn(NCRequestID requestID) { (void)requestID; }
};

// The process's sign-in dialog; without one, a request that needs the dialog fails with kNCStatusNoUI.
void NCSetSignInPrompt(std::shared_ptr<SignInPrompt> prompt);
std::shared_ptr<SignInPrompt> NCSignInPrompt();
