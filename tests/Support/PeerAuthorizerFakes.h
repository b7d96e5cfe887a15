#pragma once

// Header-only: the programs that use it link DaemonCore themselves.

#include "Daemon/PrivilegedOperations.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kl::test {

// Answers as told (yes by default) and remembers every peer it was asked about: polkit's place in the
// in-process tests.
class FakePeerAuthorizer final : public daemon::PeerAuthorizer {
public:
    std::optional<std::string> authorize(const IPCPeerCredentials& peer) override {
        std::lock_guard lock(_mutex);
        _peers.push_back(peer);
        return _refusal;
    }
    // nullopt: authorized; a text: refused for it.
    void answer(std::optional<std::string> refusal) {
        std::lock_guard lock(_mutex);
        _refusal = std::move(refusal);
    }
    std::vector<IPCPeerCredentials> peers() const {
        std::lock_guard lock(_mutex);
        return _peers;
    }

private:
    mutable std::mutex _mutex;
    std::optional<std::string> _refusal;
    std::vector<IPCPeerCredentials> _peers;
};

} // namespace kl::test
