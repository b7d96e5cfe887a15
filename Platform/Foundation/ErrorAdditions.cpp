/*
 * Supplies the built-in description texts for three error domains, and short functions that make
 * errors from plain service codes. builtInErrorDescription chooses a lookup by domain. The POSIX
 * lookup gives a text for every code, while the other two return nullopt for codes they do not
 * list, which sends Error::localizedDescription on to its generic sentence.
 */
#include "Platform/Foundation/ErrorAdditions.h"

#include "Platform/Foundation/Localization.h"

#include <cstring>
#include <limits>

namespace kl {

namespace {

// strerror_r comes in two shapes (XSI returns int, GNU returns the text); both fill or point at the text.
[[maybe_unused]] const char* strerrorText(int result, const char* buffer) {
    return result == 0 ? buffer : nullptr;
}
// GNU's version may return a static string and leave the buffer untouched, so the returned pointer
// is the one to use.
[[maybe_unused]] const char* strerrorText(const char* result, const char*) {
    return result;
}

std::string posixDescription(int64_t code) {
    // Checked before the cast to int, which would otherwise fold large codes onto real ones:
    // 4294967298 would become 2 and get the text of that errno.
    if (code < std::numeric_limits<int>::min() || code > std::numeric_limits<int>::max())
        return "Unknown error " + std::to_string(code);
    char buffer[256] = {};
    // The return type of strerror_r selects the strerrorText overload at compile time; the other
    // one stays unused.
    const char* text = strerrorText(strerror_r(static_cast<int>(code), buffer, sizeof buffer), buffer);
    return text && *text ? std::string(text) : "Unknown error " + std::to_string(code);
}

std::optional<std::string> statusDescription(int64_t status) {
    switch (status) {
    case kStatusUserCancelled:
        return KLLocalizedString("The operation was cancelled by the user.",
                                 "Error text of a service status");
    case kStatusDuplicateKeychainItem:
        return KLLocalizedString("An item with these attributes is already in the keychain.",
                                 "Error text of a keychain status");
    case kStatusKeychainItemNotFound:
        return KLLocalizedString("The item could not be found in the keychain.",
                                 "Error text of a keychain status");
    case kStatusInteractionNotAllowed:
        return KLLocalizedString("User interaction is not allowed.", "Error text of a keychain status");
    default:
        return std::nullopt;
    }
}

std::optional<std::string> foundationDescription(int64_t code) {
    // The enum's underlying type is int64_t, so the cast is valid for any code.
    // UnexpectedException has no case and ends in the default like an unknown code.
    switch (static_cast<FoundationErrorCode>(code)) {
    case FoundationErrorCode::Cancelled:
        return KLLocalizedString("The operation was cancelled.", "Error text of a cancelled operation");
    case FoundationErrorCode::PropertyListCorrupt:
        return KLLocalizedString("The data isn’t a valid property list.",
                                 "Error text of unreadable settings data");
    case FoundationErrorCode::PropertyListLimitExceeded:
        return KLLocalizedString("The property list is too large or too deeply nested.",
                                 "Error text of settings data beyond the limits");
    case FoundationErrorCode::PropertyListUnwritable:
        return KLLocalizedString("The value can’t be written as a property list.",
                                 "Error text of settings data that cannot be saved");
    default:
        return std::nullopt;
    }
}

} // namespace

namespace detail {

std::optional<std::string> builtInErrorDescription(std::string_view domain, int64_t code) {
    if (domain == kPOSIXErrorDomain)
        return posixDescription(code);
    if (domain == kOSStatusErrorDomain)
        return statusDescription(code);
    if (domain == kFoundationErrorDomain)
        return foundationDescription(code);
    return std::nullopt;
}

} // namespace detail

} // namespace kl

kl::Error kl_errorWithOSStatus(int32_t status) {
    // Widening to int64_t keeps the sign, so -128 still matches kStatusUserCancelled in the
    // lookup.
    return kl::Error(kl::kOSStatusErrorDomain, status);
}

kl::Error kl_posixErrorWithCode(int code) {
    return kl::Error(kl::kPOSIXErrorDomain, code);
}

kl::Error kl_errorWithDMDiskErrorType(int32_t type) {
    // No built-in text covers this domain; without a registered provider the description is the
    // generic sentence with the number.
    return kl::Error(kl::kDiskManagementErrorDomain, type);
}
