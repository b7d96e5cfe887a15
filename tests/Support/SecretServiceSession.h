#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace kl::test {

// A private Secret Service for tests: a D-Bus session bus of its own (no service activation, so nothing
// but our daemon can answer) and gnome-keyring-daemon on it, with HOME and the keyrings in a temporary
// folder and the login keyring unlocked with an empty password. While it runs, this process's
// DBUS_SESSION_BUS_ADDRESS points at it; stop() (or the destructor) ends both daemons, restores the
// environment and removes the folder.
class SecretServiceSession {
public:
    // nullopt, with the reason, when the daemons are missing or do not come up.
    static std::unique_ptr<SecretServiceSession> start(std::string* problem = nullptr);
    // The same for another user (root only): its daemons run as that user, its folder is that user's, and
    // this process's environment stays as it is; environment() is what that user's programs are given.
    static std::unique_ptr<SecretServiceSession> startAs(uid_t user, gid_t group,
                                                         std::string* problem = nullptr);
    // One session for the whole test program, started by the first test that needs it; a program whose
    // session cannot start fails that test and stops.
    static SecretServiceSession& shared();
    ~SecretServiceSession();
    SecretServiceSession(const SecretServiceSession&) = delete;
    SecretServiceSession& operator=(const SecretServiceSession&) = delete;

    void stop();
    const std::string& busAddress() const { return _address; }
    const std::filesystem::path& folder() const { return _folder; }
    // PATH, HOME, the XDG folders in the session's folder and DBUS_SESSION_BUS_ADDRESS.
    std::vector<std::string> environment() const;

private:
    SecretServiceSession() = default;
    static std::unique_ptr<SecretServiceSession> launch(std::optional<std::pair<uid_t, gid_t>> user,
                                                        std::string* problem);

    std::filesystem::path _folder;
    std::string _address;
    pid_t _bus = -1;
    pid_t _keyring = -1;
    std::optional<std::string> _previousAddress;
    bool _environmentSet = false;
    bool _stopped = false;
};

} // namespace kl::test
