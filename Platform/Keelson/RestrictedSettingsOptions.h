#pragma once

#include <cstdint>

namespace kl {

// The settings that an administrator's managed profile has locked; the raw value is what the world's
// description (and a profile) holds. The framework refuses writes of locked settings; the pane also disables
// their controls.
struct RestrictedSettingsOptions {
    int64_t rawValue = 0;

    // Backing up now, verifying, and per-destination exclusions.
    static constexpr int64_t kBackupActions = 0x1;
    static constexpr int64_t kAddDestinations = 0x4;
    static constexpr int64_t kRemoveDestinations = 0x8;
    static constexpr int64_t kBackupFrequency = 0x10;
    static constexpr int64_t kBackUpOnBattery = 0x20;
    static constexpr int64_t kExclusions = 0x40;

    bool contains(int64_t option) const { return (rawValue & option) == option; }
    bool isEmpty() const { return rawValue == 0; }
    bool operator==(const RestrictedSettingsOptions&) const = default;
};

} // namespace kl
