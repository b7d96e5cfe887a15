#pragma once

#include "Platform/Foundation/URL.h"
#include "Platform/Foundation/Value.h"
#include "Platform/Services/NetConnect/NetConnect.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kl::nc {

// Network servers that are not a world's: what NetConnect's sessions and mounts need from the machine. The
// sessions themselves (dialogs, attempts, run loops, closing) stay NetConnect's; a back end answers the
// questions they ask a server. Every call may block (it asks the server) and is safe from any thread;
// NetConnect makes them on its worker threads. Statuses are those of NetConnect.h.
class NetBackend {
public:
    virtual ~NetBackend() = default;

    // A server to offer for choosing.
    struct Server {
        std::string host;
        std::optional<uint16_t> port;
        std::string displayName;
        std::vector<std::string> shares; // known without signing in; may be empty
        bool discovered = false;         // announced on the network now, rather than added before
    };
    virtual std::vector<Server> servers() = 0;
    // Only the servers added before, without asking the network (quick).
    virtual std::vector<Server> rememberedServers() {
        auto all = servers();
        std::erase_if(all, [](const Server& server) { return server.discovered; });
        return all;
    }

    // What a sign-in dialog shows for the URL's server; 0, or kNCStatusServerNotFound when it cannot be
    // reached, kNCStatusProtocolNotSupported for a scheme the back end does not speak.
    struct ServerInfo {
        std::string displayName;
        bool passwordOnly = false;
    };
    virtual int32_t describeServer(const URL& url, ServerInfo& info) = 0;

    // Checks the account against the server: 0 and the user the session is signed in as ("" a guest), or
    // kNCStatusAuthenticationFailed, kNCStatusServerNotFound, …
    virtual int32_t signIn(const URL& url, bool passwordOnly, const std::string& user,
                           const std::string& password, std::string& signedInUser) = 0;
    // The server's shares, as the account sees them.
    virtual int32_t shares(const URL& url, const std::string& user, const std::string& password,
                           std::vector<std::string>& names) = 0;

    // Mounts the share of the URL's server as a local folder: 0 with the result keys of NCMountAsync, 17
    // when the account has it mounted already, kNCStatusAccessDenied when the account may not use the share.
    virtual int32_t mount(const URL& url, const std::string& share, const std::string& user,
                          const std::string& password, const std::optional<std::string>& mountPath,
                          Dictionary& result) = 0;
    virtual std::optional<NCMountInfo> mountInfo(const std::filesystem::path& mountPoint) = 0;
    // The shares mounted now that this process's user can reach (another user's FUSE mount refuses even
    // root).
    virtual std::vector<NCMountInfo> mounts() { return {}; }
    virtual int32_t unmount(const std::filesystem::path& mountPoint, uint32_t flags) = 0;
    // 0 when the mount allows the rights now; kNCStatusAccessDenied, kNCStatusNotMounted otherwise.
    virtual int32_t checkAccess(const std::filesystem::path& mountPoint, uint32_t rights) = 0;
    virtual int32_t configureReconnect(const std::filesystem::path& mountPoint, bool disablePrimaryReconnect,
                                       bool disableNetworkQoS) = 0;
};

// The back end of new sessions and of the mount calls: null for the current world. A program that runs on the
// machine sets it once at start-up.
void useNetBackend(std::shared_ptr<NetBackend> backend);
std::shared_ptr<NetBackend> currentNetBackend();

} // namespace kl::nc
