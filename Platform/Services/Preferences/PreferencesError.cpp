/*
 * Builds an error in the preferences domain from a code and a description, attaching the
 * underlying error when one is given.
 */
#include "Platform/Services/Preferences/PreferencesError.h"

namespace kl {

Error preferencesError(PreferencesErrorCode code, std::string description, const Error* underlying) {
    Dictionary userInfo{{kLocalizedDescriptionKey, std::move(description)}};
    if (underlying)
        userInfo.set(kUnderlyingErrorKey, *underlying);
    return Error(kPreferencesErrorDomain, code, std::move(userInfo));
}

} // namespace kl
