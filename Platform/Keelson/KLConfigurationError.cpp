/*
 * Builds the errors of the configuration domain, pairing a localized sentence for users with a
 * debug description that carries the specifics for the log.
 */
#include "Platform/Keelson/KLConfigurationError.h"

#include "Platform/Foundation/Localization.h"

namespace kl {

// The view is copied into a new string, so the error does not depend on the caller's buffer.
Error settingLockedError(std::string_view setting) {
    return Error(kConfigurationErrorDomain, ConfigurationErrorCode::SettingLocked,
                 Dictionary{{kLocalizedDescriptionKey,
                             KLLocalizedString("This setting is restricted by your administrator.",
                                               "Error when a managed profile locks a backup setting")},
                            {kDebugDescriptionKey, "locked setting: " + std::string(setting)}});
}

// Taken by value so that a text built for the call can be moved into the error.
Error invalidConfigurationValueError(std::string debugDescription) {
    return Error(kConfigurationErrorDomain, ConfigurationErrorCode::InvalidValue,
                 Dictionary{{kLocalizedDescriptionKey,
                             KLLocalizedString("The backup settings could not be changed.",
                                               "Error when a backup setting gets a value it cannot hold")},
                            {kDebugDescriptionKey, std::move(debugDescription)}});
}

} // namespace kl
