#pragma once

#include "Platform/Foundation/Error.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kl::world {

// The versions of world.plist this program reads; it writes the newest. A newer file is refused rather
// than rewritten without the entries this program does not know.
inline constexpr int64_t kWorldFormatVersion = 1;

// Whether the machine has a battery and runs on it; absent in the world means "ask the machine".
struct BatteryState {
    bool present = false;
    bool onBattery = false;
    bool operator==(const BatteryState&) const = default;
};

// world.plist at the world's root: what the world says about the machine as a whole.
struct WorldDescription {
    int64_t version = kWorldFormatVersion;
    // The computer's name ("Backups of …"); empty: the host name.
    std::string computerName;
    std::optional<BatteryState> battery;
    // The locked settings of a managed profile (the raw value of the restricted-settings option set).
    int64_t restrictedSettings = 0;
    // Pause between the progress steps of simulated disk and network work, so that a person sees progress
    // move; 0 (tests) runs the steps back to back.
    double operationStepSeconds = 0;

    Value toValue() const;
    static std::optional<WorldDescription> fromValue(const Value& value, Error* error = nullptr);
    bool operator==(const WorldDescription&) const = default;
};

} // namespace kl::world
