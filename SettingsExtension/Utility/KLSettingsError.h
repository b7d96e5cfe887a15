#pragma once

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/URL.h"

#include <cstdint>
#include <optional>

// The pane's own failures. Nothing compares against the domain's value; it only names the pane as the origin.
inline constexpr char KLSettingsErrorDomain[] = "org.keelson.settings.ErrorDomain";

enum KLSettingsErrorCode : int64_t {
    KLSettingsErrorNoRemountURL = 1,         // no URL to mount the network share again
    KLSettingsErrorAccessNotAllowed = 2,     // the share refuses reading, writing and appending together
    KLSettingsErrorCapabilitiesMissing = 3,  // the share cannot hold backups, or reconnecting can't be set up
    KLSettingsErrorKeychainStoreFailed = 4,  // the share's password could not go into the system keychain
    KLSettingsErrorDiskImageUnavailable = 5, // an existing disk image is unreadable, busy or failed its check
    KLSettingsErrorPasswordIncorrect = 6,    // an existing disk image's password was rejected
    KLSettingsErrorConnectionFailed = 7,     // signing in to the server or mounting the share failed
    KLSettingsErrorMountFailed = 8,          // the mount request could not be started
    KLSettingsErrorConnectionInterrupted = 9, // the share went away before a check's error could be reported
};

// For the checks of a freshly mounted share (codes 1 to 3): an error of the given code and user info while
// the mount point is still valid; otherwise code 9 with only its own description, since the check's
// failure was then caused by the share going away.
kl::Error errorWithSettingsErrorCode(KLSettingsErrorCode code, const kl::URL& validatingMountPoint,
                                     const std::optional<kl::Dictionary>& userInfo = std::nullopt);

// An error of the given code whose user info is the wrapped error's, overlaid with `userInfo`, and whose
// underlying error is always `wrapped` (codes 4 to 8), so that the wrapped error's entries the caller does
// not replace, such as its recovery suggestion, still show.
kl::Error errorByWrappingWithSettingsErrorCode(const kl::Error& wrapped, KLSettingsErrorCode code,
                                               const std::optional<kl::Dictionary>& userInfo);
kl::Error errorByWrappingWithSettingsErrorCode(const kl::Error& wrapped, KLSettingsErrorCode code);
