#pragma once

#include "Platform/Keelson/RestrictedSettingsOptions.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kl {

// The configuration's options as the pane shows and edits them; KLConfiguration::write stores them.
struct ConfigurationViewModel {
    struct Flags {
        uint32_t rawValue = 0;
        static constexpr uint32_t backUpOnBattery = 0x1;

        constexpr bool contains(uint32_t flag) const { return (rawValue & flag) == flag; }
        constexpr void insert(uint32_t flag) { rawValue |= flag; }
        constexpr void remove(uint32_t flag) { rawValue &= ~flag; }
        bool operator==(const Flags&) const = default;
    };

    // Seconds between automatic backups; absent: automatic backups are off.
    std::optional<double> automaticBackupsInterval;
    Flags flags;
    RestrictedSettingsOptions restrictedSettings;
    // Items can be excluded from one destination only (EnablePerDestinationExclusions, default true).
    bool enablePerDestinationExclusions = true;

    bool operator==(const ConfigurationViewModel&) const = default;
    std::string description() const;
};

} // namespace kl
