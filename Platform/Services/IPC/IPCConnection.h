#pragma once

#include "Platform/Services/IPC/IPCChannel.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

namespace kl::world {
class World;
}

namespace kl {

// The client side of one message: each call opens a new connection to the socket, sends one frame, says
// that nothing more comes, and (with a reply) reads one frame back. Blocking; callers run it off the main
// thread.
//
// Injected faults (service "IPC", the error an errno value): "connect", "send" and "receive" fail that
// step of the next call, as a daemon that is not running, a broken pipe or a reply that never comes would.
class IPCConnection {
public:
    struct Options {
        std::chrono::milliseconds connectTimeout{5'000};
        std::chrono::milliseconds sendTimeout{10'000};
        // A disk-image password check can take a while; the caller is told when even that is too long.
        std::chrono::milliseconds replyTimeout{120'000};
        IPCFrameLimits limits;
    };

    // `faults`: the world whose injected faults apply (none: no faults).
    explicit IPCConnection(std::filesystem::path socketPath, Options options = defaultOptions(),
                           std::shared_ptr<world::World> faults = nullptr);

    bool send(const Dictionary& message, Error* error = nullptr) const;
    std::optional<Dictionary> sendWithReply(const Dictionary& message, Error* error = nullptr) const;

    const std::filesystem::path& socketPath() const { return _socketPath; }

    // The options new connections get (tests shorten the timeouts).
    static Options defaultOptions();
    static void setDefaultOptions(const Options& options);

    // While a call runs, the channel it uses, so that another thread can break it off (cancellation).
    class Interruptor;
    void setInterruptor(std::shared_ptr<Interruptor> interruptor) { _interruptor = std::move(interruptor); }

private:
    // Ties the call's channel to the interruptor while the call runs.
    struct Attachment {
        Attachment(Interruptor* interruptor, int fd);
        ~Attachment();
        Attachment(const Attachment&) = delete;
        Attachment& operator=(const Attachment&) = delete;
        bool attached = false;

    private:
        Interruptor* _interruptor;
    };

    std::optional<IPCChannel> open(bool faultsPossible, Error* error) const;
    // Whether a fault may be injected into this call: looked at once, not at every step.
    bool faultsPossible() const;
    std::optional<int64_t> injected(bool possible, std::string_view operation) const;

    std::filesystem::path _socketPath;
    Options _options;
    std::shared_ptr<world::World> _faults;
    std::shared_ptr<Interruptor> _interruptor;
};

// Shuts down the socket of the call in progress (and any later one) from another thread.
class IPCConnection::Interruptor {
public:
    void interrupt();
    bool interrupted() const;

private:
    friend class IPCConnection;
    bool attach(int fd);
    void detach();

    mutable std::mutex _mutex;
    int _fd = -1;
    bool _interrupted = false;
};

} // namespace kl
