/*
 * Builds the pane's errors in one domain, either from a failed check of a mounted share or around
 * an error from a lower layer. The first kind looks at the mount point again when the error is
 * made, so the code the caller passes may be replaced.
 */
#include "SettingsExtension/Utility/KLSettingsError.h"

#include "Platform/Foundation/Localization.h"
#include "Platform/Keelson/URLAdditions.h"

kl::Error errorWithSettingsErrorCode(KLSettingsErrorCode code, const kl::URL& validatingMountPoint,
                                     const std::optional<kl::Dictionary>& userInfo) {
    // For example, code 2 stays 2 while the mount point is valid and becomes 9 once it is not.
    if (kl_isValidMountPoint(validatingMountPoint))
        return kl::Error(KLSettingsErrorDomain, code, userInfo.value_or(kl::Dictionary{}));
    return kl::Error(KLSettingsErrorDomain, KLSettingsErrorConnectionInterrupted,
                     kl::Dictionary{{kl::kLocalizedDescriptionKey,
                                     KLLocalizedString("The connection to the network backup disk was "
                                                       "interrupted.",
                                                       "Error description when the network backup disk went "
                                                       "away during setup")}});
}

kl::Error errorByWrappingWithSettingsErrorCode(const kl::Error& wrapped, KLSettingsErrorCode code,
                                               const std::optional<kl::Dictionary>& userInfo) {
    kl::Dictionary combined = wrapped.userInfo();
    if (userInfo)
        combined.merge(*userInfo);
    // Set after the merge, so an underlying error in the caller's user info cannot displace the
    // wrapped one.
    combined.set(kl::kUnderlyingErrorKey, kl::Value(wrapped));
    return kl::Error(KLSettingsErrorDomain, code, std::move(combined));
}

kl::Error errorByWrappingWithSettingsErrorCode(const kl::Error& wrapped, KLSettingsErrorCode code) {
    return errorByWrappingWithSettingsErrorCode(wrapped, code, std::nullopt);
}
