#pragma once

#include <string_view>

// Our own drawings of the icons, compiled in from Resources/*.svg (the build writes BundledIcons.cpp), so
// that an icon shows whatever icon theme the desktop has, and wherever the program is run from.
namespace kl::bundled {
extern const std::string_view kApplicationSVG;
extern const std::string_view kDiskSVG;
extern const std::string_view kServerSVG;
extern const std::string_view kFolderSVG;
extern const std::string_view kFileSVG;
} // namespace kl::bundled
