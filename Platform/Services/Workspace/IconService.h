#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kl {

// An icon as the desktop knows it: freedesktop icon names, the most specific first, and a drawing of our
// own (SVG) for a theme that has none of them. The window back end asks its icon theme for the names in
// order and draws the fallback otherwise.
struct Icon {
    std::vector<std::string> names;
    std::string_view fallbackSVG;

    const std::string& name() const { return names.front(); }
    std::string description() const; // the names, for logs and the headless screen
    bool operator==(const Icon& other) const {
        return names == other.names && fallbackSVG == other.fallbackSVG;
    }
};

enum class DiskIconKind { Internal, External, Removable, DiskImage };
enum class ServerIconKind { FileServer, BaseStation, Share };

// The icons the pane shows: its own, disks, servers and files.
class IconService {
public:
    // The settings pane's application icon.
    static Icon applicationIcon();
    static Icon diskIcon(DiskIconKind kind);
    static Icon serverIcon(ServerIconKind kind);
    // What is at the path: a folder, a program, or a file by its extension; a missing path gets the plain
    // file icon.
    static Icon fileIcon(const std::filesystem::path& path);

    // The name the application icon is installed under in the hicolor theme.
    static constexpr char kApplicationIconName[] = "org.keelson.settings";
};

} // namespace kl
