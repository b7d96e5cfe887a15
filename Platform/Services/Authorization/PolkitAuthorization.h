#pragma once

#include "Platform/Services/Authorization/AuthorizationBackend.h"

#include <optional>
#include <string>
#include <sys/types.h>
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
    // The same for another process (a daemon's peer): its pid, start time and uid.
    static std::vector<std::string> arguments(const std::string& program, const std::string& actionID,
                                              pid_t pid, const std::string& startTime, uid_t uid);
    // Field 22 of /proc/PID/stat, when the process started (clock ticks since boot); nullopt when it is gone.
    static std::optional<std::string> processStartTime(pid_t pid);
    // Runs pkcheck with the arguments on the calling thread and waits: nullopt when it authorized, else why
    // not (Internal when pkcheck cannot be started).
    static std::optional<Error> check(const std::vector<std::string>& arguments);
    // What pkcheck's exit status means.
    static std::optional<Error> errorForExitStatus(int status, const std::string& diagnostics);

private:
    Options _options;
};

} // namespace kl
