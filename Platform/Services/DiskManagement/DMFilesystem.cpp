/*
 * Looks up a personality and wraps its info record, which the wrapper points to and does not copy.
 */
#include "Platform/Services/DiskManagement/DMFilesystem.h"

std::shared_ptr<const DMFilesystem> DMFilesystem::filesystemForPersonality(std::string_view personality) {
    const kl::world::FileSystemInfo* info = kl::world::fileSystemForPersonality(personality);
    if (!info)
        return nullptr;
    return std::make_shared<const DMFilesystem>(*info);
}
