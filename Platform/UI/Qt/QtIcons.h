#pragma once

// Icons of the Qt back end (Qt headers: include from the back end's own sources only).

#include <QIcon>
#include <string>

namespace kl::ui {

// Our own application icon, drawn from the bundled SVG.
QIcon applicationIcon();
// A freedesktop icon name from the current theme; the bundled drawing of that name when the theme lacks
// it; "image-missing" (bundled) when neither has it.
QIcon themeIcon(const std::string& name);
// Whether a bundled drawing exists for that name.
bool hasBundledIcon(const std::string& name);
// The icon a file manager shows for that path (a folder, a document), or a generic document.
QIcon fileIcon(const std::string& path);
// A disk's or a server's icon by its freedesktop name; a disk or a server of ours when the theme lacks it.
QIcon diskIcon(const std::string& name);

} // namespace kl::ui
