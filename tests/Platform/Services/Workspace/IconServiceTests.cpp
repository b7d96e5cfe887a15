/*
 * Checks that an icon comes as a list of theme names, the preferred one first, with an SVG drawing
 * beside it. The fixed icons are compared with a table; file icons are tested on real files in a
 * test world, because the answer depends on what is at the path as well as on its name.
 */
#include "Platform/Services/Workspace/IconService.h"
#include "tests/Support/TestWorld.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using kl::Icon;
using kl::IconService;

TEST(IconServiceTest, IconsHaveFreedesktopNamesAndADrawingOfOurOwn) {
    const struct {
        const char* what;
        Icon icon;
        std::vector<std::string> names;
    } cases[] = {
        {"application", IconService::applicationIcon(), {"org.keelson.settings"}},
        {"internal disk", IconService::diskIcon(kl::DiskIconKind::Internal), {"drive-harddisk"}},
        {"external disk",
         IconService::diskIcon(kl::DiskIconKind::External),
         {"drive-harddisk-usb", "drive-removable-media", "drive-harddisk"}},
        {"removable disk",
         IconService::diskIcon(kl::DiskIconKind::Removable),
         {"drive-removable-media", "drive-harddisk"}},
        {"file server", IconService::serverIcon(kl::ServerIconKind::FileServer), {"network-server"}},
        {"base station",
         IconService::serverIcon(kl::ServerIconKind::BaseStation),
         {"network-wireless", "network-server"}},
        {"share", IconService::serverIcon(kl::ServerIconKind::Share), {"folder-remote", "network-server"}},
    };
    for (const auto& c : cases) {
        // Order counts: an external disk asks for its USB name first and ends with the plain
        // drive-harddisk.
        EXPECT_EQ(c.icon.names, c.names) << c.what;
        EXPECT_TRUE(c.icon.fallbackSVG.starts_with("<svg ")) << c.what;
        EXPECT_NE(c.icon.fallbackSVG.find("</svg>"), std::string_view::npos) << c.what;
    }
    EXPECT_NE(IconService::applicationIcon().fallbackSVG,
              IconService::diskIcon(kl::DiskIconKind::Internal).fallbackSVG);
}

TEST(IconServiceTest, FileIconsFollowWhatIsAtThePath) {
    kl::test::TestWorld world;
    const fs::path folder = world.root() / "Photos";
    fs::create_directories(folder);
    const fs::path program = world.root() / "run.sh";
    std::ofstream(program) << "#!/bin/sh\n";
    // The script has execute permission and is expected to show as a program rather than as text.
    fs::permissions(program, fs::perms::owner_all);
    const fs::path picture = world.root() / "Beach.JPG";
    std::ofstream(picture) << "jpeg";
    EXPECT_EQ(IconService::fileIcon(folder).name(), "folder");
    EXPECT_EQ(IconService::fileIcon(program).name(), "application-x-executable");
    // The capital extension counts like a small one, and the content is no real image, so the name
    // must decide.
    EXPECT_EQ(IconService::fileIcon(picture).names,
              (std::vector<std::string>{"image-x-generic", "text-x-generic"}));
    // This path and the next are never created. Their icons come from the name alone, and a name
    // without an extension gets the text icon.
    EXPECT_EQ(IconService::fileIcon(world.root() / "missing.tar.gz").name(), "package-x-generic");
    EXPECT_EQ(IconService::fileIcon(world.root() / "notes").name(), "text-x-generic");
}

} // namespace
