#pragma once

#include "Platform/Services/Authorization/AuthorizationBackend.h"

#include <string>
#include <vector>

namespace kl {

// Authorization by polkit: pkcheck asks the system's authority whether this process may perform the
// action, and the desktop's authentication agent prompts for an administrator's password when the policy
// (Resources/org.keelson.settings.policy, installed in polkit's actions folder) says so. pkcheck runs on the
// shared pool; the completion runs there too.
class PolkitAuthorization final : public AuthorizationBackend {
public:
    struct Options {
        std::string pkcheck = "pkcheck"; // looked up in PATH unless it holds a '/'
    };

    PolkitAuthorization();
    explicit PolkitAuthorization(Options options);
    void authorize(const AuthorizationRequest& request, AuthorizationCompletion completion) override;

    // The arguments pkcheck gets for this process: the process named by pid, start time and uid, so that a
    // recycled pid cannot be mistaken for us.
    static std::vector<std::string> arguments(const std::string& program, const std::string& actionID);
    // What pkcheck's exit status means.
    static std::optional<Error> errorForExitStatus(int status, const std::string& diagnostics);

private:
    Options _options;
};

} // namespace kl
