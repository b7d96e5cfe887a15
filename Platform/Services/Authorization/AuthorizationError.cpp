/*
 * Builds errors of the authorization domain, storing the description under the
 * localized-description key.
 */
#include "Platform/Services/Authorization/AuthorizationError.h"

namespace kl {

Error authorizationError(AuthorizationErrorCode code, std::string description) {
    return Error(kAuthorizationErrorDomain, code,
                 Dictionary{{kLocalizedDescriptionKey, std::move(description)}});
}

} // namespace kl
