#pragma once

#include "Platform/Foundation/Error.h"
#include "Platform/Runtime/AsyncStream.h"
#include "Platform/Runtime/Executor.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace kl {

// Tells when another process (or this one) changed a domain of the machine preferences: every file that
// a writer renames into the preferences folder, or removes from it, is reported by its domain. Readers
// then read the domain again; a burst of writes may be reported once or several times.
class PreferencesWatcher {
public:
    using Callback = std::function<void(const std::string& domain)>;

    // Watches the folder (made when missing). The callback runs on `executor` (the main actor, say), once
    // for each reported change. Destroy the watcher on that executor: no callback runs after that.
    static std::unique_ptr<PreferencesWatcher> start(const std::filesystem::path& prefsDirectory,
                                                     Callback callback, Executor& executor,
                                                     Error* error = nullptr);

    // The same as a stream of domains; watching stops when the stream's consumer goes away. A folder that
    // cannot be watched gives a stream that ends at once (the reason is logged).
    static AsyncStream<std::string> changes(const std::filesystem::path& prefsDirectory);

    ~PreferencesWatcher();
    PreferencesWatcher(const PreferencesWatcher&) = delete;
    PreferencesWatcher& operator=(const PreferencesWatcher&) = delete;

    struct State;

private:
    explicit PreferencesWatcher(std::shared_ptr<State> state, std::shared_ptr<std::atomic<bool>> alive);
    std::shared_ptr<State> _state;
    std::shared_ptr<std::atomic<bool>> _alive;
};

} // namespace kl
