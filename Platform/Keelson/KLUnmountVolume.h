#pragma once

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/URL.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace kl {

inline constexpr uint32_t kKLUnmountVolumeForce = 1;

using KLUnmountVolumeCompletion = std::function<void(std::optional<Error>)>;

// Unmounts the local volume or the share mounted at the URL (flag 1 forces: a volume in use is unmounted
// anyway). Synchronous; callable from any thread, so it may be handed to a background queue. The result is
// 0 or the service's number (a disk management error, a network status); the completion, when given, gets
// the matching error (kl_errorWithDMDiskErrorType or kl_errorWithOSStatus) or none, on the calling thread.
// A URL that is no mount point of the world answers kDMErrorDiskNotFound and changes nothing.
int32_t KLUnmountVolume(const URL& mountPoint, uint32_t flags,
                        const KLUnmountVolumeCompletion& completion = {});

} // namespace kl
