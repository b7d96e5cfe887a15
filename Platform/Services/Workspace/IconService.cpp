/*
 * Maps disks, servers, files and the application itself to icon names plus a bundled drawing. The
 * functions keep no state, and fileIcon() alone looks at the file system. Name lists run from
 * specific to general, so a theme lacking the first name can still offer a later one.
 */
#include "Platform/Services/Workspace/IconService.h"

#include "Platform/Services/Workspace/BundledIcons.h"

#include <algorithm>
#include <cctype>
#include <sys/stat.h>

namespace kl {

namespace fs = std::filesystem;

// Joins the names in order, for example "icon media-optical, drive-harddisk".
std::string Icon::description() const {
    std::string text;
    for (const auto& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return "icon " + text;
}

Icon IconService::applicationIcon() {
    return Icon{{kApplicationIconName}, bundled::kApplicationSVG};
}

Icon IconService::diskIcon(DiskIconKind kind) {
    switch (kind) {
    case DiskIconKind::Internal:
        return Icon{{"drive-harddisk"}, bundled::kDiskSVG};
    case DiskIconKind::External:
        return Icon{{"drive-harddisk-usb", "drive-removable-media", "drive-harddisk"}, bundled::kDiskSVG};
    case DiskIconKind::Removable:
        return Icon{{"drive-removable-media", "drive-harddisk"}, bundled::kDiskSVG};
    case DiskIconKind::DiskImage:
        return Icon{{"media-optical", "drive-harddisk"}, bundled::kDiskSVG};
    }
    // Reached only by a value outside the enumeration, which gets the plain disk.
    return Icon{{"drive-harddisk"}, bundled::kDiskSVG};
}

Icon IconService::serverIcon(ServerIconKind kind) {
    switch (kind) {
    case ServerIconKind::FileServer:
        return Icon{{"network-server"}, bundled::kServerSVG};
    case ServerIconKind::BaseStation:
        return Icon{{"network-wireless", "network-server"}, bundled::kServerSVG};
    case ServerIconKind::Share:
        return Icon{{"folder-remote", "network-server"}, bundled::kServerSVG};
    }
    return Icon{{"network-server"}, bundled::kServerSVG};
}

// The status follows symbolic links, so a link to a folder shows as a folder. If it cannot be
// read, both type checks are passed over and the name's extension alone decides.
Icon IconService::fileIcon(const fs::path& path) {
    std::error_code code;
    const auto status = fs::status(path, code);
    if (!code && fs::is_directory(status))
        return Icon{{"folder"}, bundled::kFolderSVG};
    // The execute bit wins over the extension: an executable "run.png" shows as a program.
    if (!code && fs::is_regular_file(status) &&
        (status.permissions() & fs::perms::owner_exec) != fs::perms::none)
        return Icon{{"application-x-executable", "text-x-generic"}, bundled::kFileSVG};

    // Only the last extension counts, in lower case: "Backup.TAR.GZ" is looked up as ".gz".
    std::string extension = path.extension().string();
    // std::tolower needs a value in the unsigned char range; a negative char from a non-ASCII name
    // would be undefined behaviour.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static const struct {
        std::string_view name;
        std::initializer_list<std::string_view> extensions;
    } kinds[] = {
        {"image-x-generic", {".png", ".jpg", ".jpeg", ".gif", ".heic", ".tiff", ".svg", ".webp"}},
        {"audio-x-generic", {".mp3", ".m4a", ".flac", ".wav", ".ogg", ".aac"}},
        {"video-x-generic", {".mp4", ".mov", ".mkv", ".avi", ".webm"}},
        {"package-x-generic", {".zip", ".tar", ".gz", ".tgz", ".xz", ".bz2", ".7z", ".dmg"}},
        {"x-office-document", {".doc", ".docx", ".odt", ".pages", ".rtf", ".pdf"}},
        {"x-office-spreadsheet", {".xls", ".xlsx", ".ods", ".numbers", ".csv"}},
    };
    for (const auto& kind : kinds)
        for (const auto candidate : kind.extensions)
            if (extension == candidate)
                return Icon{{std::string(kind.name), "text-x-generic"}, bundled::kFileSVG};
    return Icon{{"text-x-generic"}, bundled::kFileSVG};
}

} // namespace kl
