/*
 * Turns the service's error numbers into text from one constant table, along two paths. The log
 * path joins the number, the constant's name and the technical phrase; the user-facing path is a
 * provider installed with Error, which hands the table's sentence for people to the localization
 * lookup. Both paths search the table through the same helper, and each decides for itself what an
 * unlisted number gives. An error number needs a row here to be readable in either place.
 */
#include "Platform/Services/DiskManagement/DiskManagementErrors.h"

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Foundation/Localization.h"

#include <mutex>
#include <optional>
#include <string_view>

namespace {

// The views point at string literals, which live as long as the program, so a row owns nothing and
// can be built at compile time.
struct ErrorText {
    int32_t number;
    std::string_view name;
    std::string_view technical;
    std::string_view description; // for people
};

// Holds one row for each nonzero number of the enum in the header. Zero has no row because success
// is not an error, so callers deal with it before or instead of searching. Row order does not
// matter as long as each number appears once, since the first match wins.
constexpr ErrorText kErrorTexts[] = {
    {kDMErrorWorldUnreadable, "kDMErrorWorldUnreadable", "the world's disk descriptions cannot be read",
     "The disk information is damaged and can’t be read."},
    {kDMErrorWriteFailed, "kDMErrorWriteFailed", "a disk description or volume folder could not be written",
     "The disk couldn’t be changed because its information couldn’t be written."},
    {kDMErrorNotAVolume, "kDMErrorNotAVolume", "the disk holds no volume",
     "The disk doesn’t contain a volume."},
    {kDMErrorNotAContainer, "kDMErrorNotAContainer", "the disk is not a container",
     "The disk isn’t a container."},
    {kDMErrorNotAPhysicalStore, "kDMErrorNotAPhysicalStore", "the disk is not a container's physical store",
     "The disk isn’t part of a container."},
    {kDMErrorNotInContainer, "kDMErrorNotInContainer", "the volume is not in a container",
     "The volume isn’t in a container."},
    {kDMErrorNotInLogicalVolumeGroup, "kDMErrorNotInLogicalVolumeGroup",
     "the disk is not part of a logical volume group", "The disk isn’t part of a logical volume group."},
    {kDMErrorLogicalVolumeGroupNotFound, "kDMErrorLogicalVolumeGroupNotFound", "no such logical volume group",
     "The logical volume group couldn’t be found."},
    {kDMErrorUnknownPersonality, "kDMErrorUnknownPersonality", "unknown file-system personality",
     "The file system format isn’t known."},
    {kDMErrorPersonalityNotAllowed, "kDMErrorPersonalityNotAllowed",
     "the file-system personality cannot be used here", "This file system format can’t be used here."},
    {kDMErrorInvalidName, "kDMErrorInvalidName", "the volume name cannot be used",
     "The volume name isn’t valid."},
    {kDMErrorInvalidOptions, "kDMErrorInvalidOptions", "an option is of the wrong type or out of range",
     "The disk operation was given invalid options."},
    {kDMErrorUnsupportedScheme, "kDMErrorUnsupportedScheme", "unsupported partition scheme",
     "The partition scheme isn’t supported."},
    {kDMErrorNotEnoughSpace, "kDMErrorNotEnoughSpace", "not enough free space on the disk or container",
     "There isn’t enough free space on the disk."},
    {kDMErrorDiskBusy, "kDMErrorDiskBusy", "another operation is running on the disk",
     "The disk is busy with another operation."},
    {kDMErrorVolumeInUse, "kDMErrorVolumeInUse", "the volume or disk is in use by the system",
     "The disk is in use by the system and can’t be changed."},
    {kDMErrorNotMounted, "kDMErrorNotMounted", "the volume is not mounted", "The volume isn’t mounted."},
    {kDMErrorAlreadyMounted, "kDMErrorAlreadyMounted", "the volume is already mounted",
     "The volume is already mounted."},
    {kDMErrorAlreadyExists, "kDMErrorAlreadyExists", "a disk image of that name exists already",
     "A disk image with this name already exists."},
    {kDMErrorNotAuthorized, "kDMErrorNotAuthorized", "the administrator's authorization was not given",
     "You aren’t allowed to change this disk."},
    {kDMErrorPasswordEncodingFailed, "kDMErrorPasswordEncodingFailed",
     "the volume password cannot be encoded as UTF-8", "The password couldn’t be used for encryption."},
    {kDMErrorWrongPassword, "kDMErrorWrongPassword", "the password does not open the encrypted volume",
     "The password is incorrect."},
    {kDMErrorDiskNotFound, "kDMErrorDiskNotFound", "the disk or its mount point cannot be found",
     "The disk couldn’t be found."},
    {kDMErrorSessionUnavailable, "kDMErrorSessionUnavailable",
     "the disk session or manager cannot be created", "The disk management service isn’t available."},
};

// Takes 64 bits because the description provider receives its code in that width; narrowing first
// could make a foreign code match a row by accident. The result points into the static table, so
// it stays valid, and is null for an unlisted number.
const ErrorText* textFor(int64_t number) {
    for (const ErrorText& text : kErrorTexts)
        if (text.number == number)
            return &text;
    return nullptr;
}

} // namespace

// Builds the text in three cases: zero, a listed number and anything else. For example, -69740
// finds its row and gives "-69740 (kDMErrorDiskBusy): another operation is running on the disk".
std::string DMUnlocalizedTechnicalErrorString(int32_t error) {
    if (error == 0)
        return "0 (no error)";
    if (const ErrorText* text = textFor(error))
        return std::to_string(error) + " (" + std::string(text->name) + "): " + std::string(text->technical);
    return std::to_string(error) + " (unknown disk management error)";
}

namespace kl::dm {

void registerErrorDescriptions() {
    // The flag lets session and manager creation call this freely: the first call registers the
    // provider, and concurrent callers wait until that is done before they go on.
    static std::once_flag once;
    std::call_once(once, [] {
        Error::registerDescriptionProvider(
            kDiskManagementErrorDomain, [](int64_t code) -> std::optional<std::string> {
                // The sentence from the table is itself the lookup key for the translation, so
                // rewording a row also changes the key that translations must match.
                if (const ErrorText* text = textFor(code))
                    return KLLocalizedString(text->description, "Disk management error");
                // An unlisted code yields no text here, in contrast to the log path, which always
                // produces a string.
                return std::nullopt;
            });
    });
}

} // namespace kl::dm
