#pragma once

#include "Apps/KeelsonSettings/PaneHost.h"
#include "Platform/Foundation/Error.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kl {
class IPCServer;
}

namespace kl::settingsapp {

// One window per world: the first invocation listens on a socket in the world directory (mode 0600, only
// peers of its own user are served); a later one hands its requests to it there and exits.
class InstanceChannel {
public:
    // Called on the socket's thread with the requests of another invocation.
    using Receiver = std::function<void(std::vector<HostRequest> requests)>;

    static std::filesystem::path socketPath(const std::filesystem::path& worldDirectory);

    enum class Outcome {
        handedOver, // a running instance took the requests: exit
        serving,    // this process is the instance now
        failed,     // neither (the error says why)
    };
    struct Result {
        Outcome outcome = Outcome::failed;
        std::unique_ptr<InstanceChannel> channel; // when serving
        Error error;
    };

    // Hands the requests to the instance of this world, or becomes it.
    static Result handOverOrServe(const std::filesystem::path& worldDirectory,
                                  const std::vector<HostRequest>& requests, Receiver receiver);

    ~InstanceChannel(); // stops serving and removes the socket
    InstanceChannel(const InstanceChannel&) = delete;
    InstanceChannel& operator=(const InstanceChannel&) = delete;

    // Sends requests to the instance listening at `path`. False with the error when nobody takes them.
    static bool send(const std::filesystem::path& path, const std::vector<HostRequest>& requests,
                     Error* error = nullptr);

private:
    explicit InstanceChannel(std::unique_ptr<IPCServer> server);
    std::unique_ptr<IPCServer> _server;
};

} // namespace kl::settingsapp
