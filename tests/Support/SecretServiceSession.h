#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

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
    // One session for the whole test program, started by the first test that needs it; a program whose
    // session cannot start fails that test and stops.
    static SecretServiceSession& shared();
    ~SecretServiceSession();
    SecretServiceSession(const SecretServiceSession&) = delete;
    SecretServiceSession& operator=(const SecretServiceSession&) = delete;

    void stop();
    const std::string& busAddress() const { return _address; }
    const std::filesystem::path& folder() const { return _folder; }

private:
    SecretServiceSession() = default;

    std::filesystem::path _folder;
    std::string _address;
    pid_t _bus = -1;
    pid_t _keyring = -1;
    std::optional<std::string> _previousAddress;
    bool _environmentSet = false;
    bool _stopped = false;
};

} // namespace kl::test
