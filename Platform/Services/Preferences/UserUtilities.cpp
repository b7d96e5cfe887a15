/*
 * Keeps the process's one service behind a mutex, and builds the other two reads on the virtual
 * machinePreferencesForDomain, so a back end need supply only that read.
 */
#include "Platform/Services/Preferences/UserUtilities.h"

#include "Platform/Services/Preferences/WorldUserUtilities.h"

#include <mutex>

namespace kl {

namespace {

std::mutex& sharedMutex() {
    static std::mutex mutex;
    return mutex;
}

// Read or replace the pointer only while holding sharedMutex().
std::shared_ptr<UserUtilities>& installed() {
    static std::shared_ptr<UserUtilities> service;
    return service;
}

} // namespace

std::optional<Value> UserUtilities::machineValue(std::string_view key, std::string_view domain,
                                                 Error* error) const {
    const auto preferences = machinePreferencesForDomain(domain, error);
    if (!preferences)
        return std::nullopt;
    return preferences->value(key);
}

std::shared_ptr<const Dictionary> UserUtilities::sharedMachinePreferencesForDomain(std::string_view domain,
                                                                                   Error* error) const {
    auto preferences = machinePreferencesForDomain(domain, error);
    if (!preferences)
        return nullptr;
    return std::make_shared<const Dictionary>(std::move(*preferences));
}

std::shared_ptr<UserUtilities> UserUtilities::shared() {
    std::lock_guard lock(sharedMutex());
    // Also empty after setShared(nullptr), so the next call makes a new file-backed service.
    if (!installed())
        installed() = std::make_shared<WorldUserUtilities>();
    return installed();
}

void UserUtilities::setShared(std::shared_ptr<UserUtilities> service) {
    std::lock_guard lock(sharedMutex());
    // When this was the last reference to the old service, it is destroyed under the lock, so its
    // destructor must not call shared() or setShared().
    installed() = std::move(service);
}

} // namespace kl
