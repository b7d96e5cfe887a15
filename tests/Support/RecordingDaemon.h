#pragma once

// Header-only: TestSupport links only the log layer, so the programs that use this stand-in link the IPC
// service themselves.

#include "Platform/Foundation/Value.h"
#include "Platform/Services/IPC/IPCListener.h"
#include "Platform/Services/IPC/IPCServer.h"
#include "Platform/Services/World/World.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kl::test {

// A stand-in for keelsond on a world's socket: it records each message and answers with what the test's
// reply function gives (none: it closes without a reply).
class RecordingDaemon {
public:
    using Reply = std::function<std::optional<Dictionary>(const Dictionary& message)>;

    explicit RecordingDaemon(const world::World& world, Reply reply = nullptr)
        : _reply(std::move(reply)) {
        Error error;
        auto listener = IPCListener::listen(world.socketPath(), {}, &error);
        if (!listener)
            throw std::runtime_error("recording daemon: " + error.description());
        _server = IPCServer::start(std::move(listener), nullptr,
                                   [this](const Dictionary& message, const IPCPeerCredentials&) {
                                       {
                                           std::lock_guard lock(_mutex);
                                           _messages.push_back(message);
                                       }
                                       _changed.notify_all();
                                       return _reply ? _reply(message) : std::nullopt;
                                   });
    }
    ~RecordingDaemon() { _server.reset(); } // no handler runs once the records go
    RecordingDaemon(const RecordingDaemon&) = delete;
    RecordingDaemon& operator=(const RecordingDaemon&) = delete;

    std::vector<Dictionary> messages() const {
        std::lock_guard lock(_mutex);
        return _messages;
    }
    // The messages once `count` have come, or what came within a few seconds. A send returns once its frame
    // is handed over, so the daemon reads it a moment later; `whileWaiting` runs between looks (to drive the
    // main actor whose tasks send).
    std::vector<Dictionary> waitForMessages(size_t count, const std::function<void()>& whileWaiting = {}) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::unique_lock lock(_mutex);
        while (_messages.size() < count && std::chrono::steady_clock::now() < deadline) {
            if (whileWaiting) {
                lock.unlock();
                whileWaiting();
                lock.lock();
            }
            _changed.wait_for(lock, std::chrono::milliseconds(10), [&] { return _messages.size() >= count; });
        }
        return _messages;
    }

private:
    Reply _reply;
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<Dictionary> _messages;
    std::unique_ptr<IPCServer> _server;
};

} // namespace kl::test
