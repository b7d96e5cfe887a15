#pragma once

#include <cstdint>
#include <string>

// The error numbers of the disk management service (errors of kl::kDiskManagementErrorDomain carry them as
// their code). Negative, in the service's own range; 0 is success.
enum : int32_t {
    kDMErrorNone = 0,
    kDMErrorWorldUnreadable = -69700, // the world's disk descriptions cannot be read (damaged files)
    kDMErrorWriteFailed = -69701, // a disk description or a volume folder could not be written; detail: errno
    kDMErrorNotAVolume = -69710,  // the disk holds no volume (a whole disk, a container, a free partition)
    kDMErrorNotAContainer = -69711,
    kDMErrorNotAPhysicalStore = -69712, // the disk is no container's physical store
    kDMErrorNotInContainer = -69713,    // the volume is not in a container
    kDMErrorNotInLogicalVolumeGroup = -69714,
    kDMErrorLogicalVolumeGroupNotFound = -69715,
    kDMErrorUnknownPersonality = -69720,
    kDMErrorPersonalityNotAllowed = -69721, // e.g. a non-container file system for a container volume
    kDMErrorInvalidName = -69722,
    kDMErrorInvalidOptions = -69723, // an option of the wrong type or out of range
    kDMErrorUnsupportedScheme = -69724,
    kDMErrorNotEnoughSpace = -69730, // the disk or container is full
    kDMErrorDiskBusy = -69740,       // another operation runs on the same disk
    kDMErrorVolumeInUse = -69741,    // the system volume, or a disk that holds it
    kDMErrorNotMounted = -69742,
    kDMErrorAlreadyMounted = -69743,
    kDMErrorAlreadyExists = -69744,          // a disk image of that name is there already
    kDMErrorNotAuthorized = -69745,          // the administrator's authorization was not given
    kDMErrorPasswordEncodingFailed = -69751, // a volume password that cannot be encoded as UTF-8
    kDMErrorWrongPassword = -69752,          // an encrypted machine volume's key is not that password's
    kDMErrorDiskNotFound = -69790,           // a disk or its mount point cannot be found
    kDMErrorSessionUnavailable = -69815,     // a disk session or a manager cannot be created
};

// The technical text of an error number, for logs: "-69790 (kDMErrorDiskNotFound): the disk or its mount
// point cannot be found". Unknown numbers get "-12345 (unknown disk management error)"; 0 is "0 (no error)".
std::string DMUnlocalizedTechnicalErrorString(int32_t error);

namespace kl::dm {
// Registers the user-facing texts of the domain with Error (done by DSSessionCreate and DMManager::create
// too; repeating is harmless).
void registerErrorDescriptions();
} // namespace kl::dm
