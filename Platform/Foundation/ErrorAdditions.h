#pragma once

#include "Platform/Foundation/Error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The error domains of the framework's additions:
//   KLOSStatusErrorDomain        status results of the platform services (keychains, sign-in, mounting);
//                                code = the status. Texts for the statuses the pane meets are built in.
//   KLPOSIXErrorDomain           errno values of this machine; code = errno, text = strerror_r.
//   KLDiskManagementErrorDomain  error numbers of the disk management service; code = the number. The
//                                service registers its texts (Error::registerDescriptionProvider).
// Errors of these domains carry an empty user info; their descriptions come from the lookup above.
namespace kl {

inline constexpr char kOSStatusErrorDomain[] = "KLOSStatusErrorDomain";
inline constexpr char kPOSIXErrorDomain[] = "KLPOSIXErrorDomain";
inline constexpr char kDiskManagementErrorDomain[] = "KLDiskManagementErrorDomain";

// Statuses with built-in texts.
inline constexpr int32_t kStatusUserCancelled = -128;
inline constexpr int32_t kStatusDuplicateKeychainItem = -25299;
inline constexpr int32_t kStatusKeychainItemNotFound = -25300;
inline constexpr int32_t kStatusInteractionNotAllowed = -25308;

namespace detail {
// The texts the foundation layer knows itself (the domains above and its own); used by Error after the
// registered providers.
std::optional<std::string> builtInErrorDescription(std::string_view domain, int64_t code);
} // namespace detail

} // namespace kl

kl::Error kl_errorWithOSStatus(int32_t status);
kl::Error kl_posixErrorWithCode(int code);
kl::Error kl_errorWithDMDiskErrorType(int32_t type);
