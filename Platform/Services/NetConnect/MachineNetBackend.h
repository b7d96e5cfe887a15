#pragma once

#include "Platform/Services/NetConnect/NetBackend.h"

#include <filesystem>
#include <memory>
#include <string_view>
#include <sys/types.h>

namespace kl::nc {

// Real SMB servers through keelson-smbfs, a helper of ours over libsmbclient: it checks a sign-in by asking
// for the share list, and serves each mount as a FUSE file system (one helper process per mount).
// libsmbclient itself never runs in this process. The mount table is the record of mounts: a mount of ours
// has the type "fuse.keelson-smb" and the share's URL without a password as its source. Servers offered are
// the ones signed in to before (kept in `serversFile`, without passwords) and, where avahi runs, those
// announcing SMB over DNS-SD. docs/machine.md has the reasons.
class MachineNetBackend : public NetBackend {
public:
    struct Options {
        std::filesystem::path mountsDirectory; // empty: /run/keelson/mounts (root), else
                                               // $XDG_RUNTIME_DIR/keelson/mounts
        std::filesystem::path serversFile;     // empty: /etc/keelson/network-servers.plist (root), else
                                               // $XDG_CONFIG_HOME/keelson/network-servers.plist
        std::filesystem::path helper;          // empty: the installed keelson-smbfs for an installed
                                               // program, the build tree's otherwise
        bool discover = true;                  // ask avahi-browse for servers announcing _smb._tcp
    };
    static std::shared_ptr<MachineNetBackend> create();
    static std::shared_ptr<MachineNetBackend> create(Options options);
    ~MachineNetBackend() override;

    // Remembers a server (and share, when the URL names one) for offering later; never a password.
    bool addServer(const URL& url, Error* error = nullptr);

    std::vector<Server> servers() override;
    std::vector<Server> rememberedServers() override;
    int32_t describeServer(const URL& url, ServerInfo& info) override;
    int32_t signIn(const URL& url, bool passwordOnly, const std::string& user, const std::string& password,
                   std::string& signedInUser) override;
    int32_t shares(const URL& url, const std::string& user, const std::string& password,
                   std::vector<std::string>& names) override;
    int32_t mount(const URL& url, const std::string& share, const std::string& user,
                  const std::string& password, const std::optional<std::string>& mountPath,
                  Dictionary& result) override;
    std::optional<NCMountInfo> mountInfo(const std::filesystem::path& mountPoint) override;
    std::vector<NCMountInfo> mounts() override;
    int32_t unmount(const std::filesystem::path& mountPoint, uint32_t flags) override;
    int32_t checkAccess(const std::filesystem::path& mountPoint, uint32_t rights) override;
    int32_t configureReconnect(const std::filesystem::path& mountPoint, bool disablePrimaryReconnect,
                               bool disableNetworkQoS) override;

    const std::filesystem::path& mountsDirectory() const;
    // The helper process serving a mount this object made; -1 otherwise.
    pid_t helperProcess(const std::filesystem::path& mountPoint) const;

    // The servers in `avahi-browse --parsable --resolve` output ("=;eth0;IPv4;NAME;_smb._tcp;local;HOST;
    // ADDRESS;PORT;TXT" lines).
    static std::vector<Server> parseAvahiBrowse(std::string_view output);

    struct State;

private:
    explicit MachineNetBackend(std::shared_ptr<State> state)
        : _state(std::move(state)) {}
    std::shared_ptr<State> _state;
};

} // namespace kl::nc
