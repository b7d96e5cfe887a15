#pragma once

#include "Platform/Foundation/Error.h"

#include <cstdint>
#include <string>

namespace kl {

inline constexpr char kConfigurationErrorDomain[] = "KLConfigurationErrorDomain";

enum class ConfigurationErrorCode : int64_t {
    SettingLocked = 1, // a managed profile locks the setting; nothing was written
    InvalidValue = 2,  // a value the configuration cannot hold (the debug description says why)
};

// The locked-setting error names the setting for the log; users see the localized description.
Error settingLockedError(std::string_view setting);
Error invalidConfigurationValueError(std::string debugDescription);

} // namespace kl
