#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>

namespace kl::test {

// Debian's Samba for one test: smbd and samba-dcerpcd (which answers the share list) as root on 127.0.0.1
// at a free high port, with a configuration, account database, state and logs of their own in a temporary
// folder, and NetBIOS off, so nothing reaches beyond loopback. One account, signed in to as `user` (mapped
// onto root, so the shares' folders need no other owner), and three shares:
//   "Backups"  writable            "Archive"  read-only            "Private"  no access for the account
// The daemons are stopped by their process IDs when the object goes (also after a failed test) and end with
// the test program if it is killed.
class SambaServer {
public:
    static constexpr char kWritableShare[] = "Backups";
    static constexpr char kReadOnlyShare[] = "Archive";
    static constexpr char kForbiddenShare[] = "Private";

    // Null with the reason (for GTEST_SKIP) when the machine cannot run it: not root, Samba missing, or a
    // server that did not come up. The password reaches smbpasswd on its standard input only.
    // `shareMiB`: the size the shares show their clients (Samba's "max disk size"; what they may write is not
    // limited by it), so that a part of a share is the same on every machine; 0: the disk's.
    static std::unique_ptr<SambaServer> start(const std::string& user, const std::string& password,
                                              std::string* problem, int64_t shareMiB = 0);
    ~SambaServer();
    SambaServer(const SambaServer&) = delete;
    SambaServer& operator=(const SambaServer&) = delete;

    const std::string& user() const { return _user; }
    std::string host() const { return "127.0.0.1"; }
    uint16_t port() const { return _port; }
    // "smb://127.0.0.1:PORT/SHARE" (no user in it).
    std::string url(const std::string& share) const;
    // The folder a share serves.
    std::filesystem::path shareFolder(const std::string& share) const;
    // Where the daemons write their logs.
    std::filesystem::path logFolder() const { return _folder / "log"; }
    const std::filesystem::path& folder() const { return _folder; }

    // Stops the daemons (the server becomes unreachable) and starts them again on the same port.
    void stop();
    bool restart(std::string* problem = nullptr);
    bool running() const { return _smbd > 0; }

private:
    SambaServer() = default;
    bool launch(std::string* problem);

    std::filesystem::path _folder;
    std::filesystem::path _config;
    std::string _user;
    uint16_t _port = 0;
    pid_t _smbd = -1;
    pid_t _dcerpcd = -1;
};

} // namespace kl::test
