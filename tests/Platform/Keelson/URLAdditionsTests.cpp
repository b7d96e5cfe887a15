#include "Platform/Keelson/URLAdditions.h"
#include "Platform/Services/World/WorldBuilder.h"
#include "tests/Support/TestWorld.h"

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using kl::URL;

class URLAdditionsTest : public testing::Test {
protected:
    void SetUp() override {
        photos = world.addDisk(
            {.mediaName = "Photos Disk", .volumes = {{.name = "Photos", .personality = "Plank Journaled"}}});
        // A second volume of the same name is mounted under another folder name.
        samePhotos = world.addDisk(
            {.mediaName = "Other Disk", .volumes = {{.name = "Photos", .personality = "Plank Journaled"}}});
        world.addDisk({.mediaName = "Shelf",
                       .volumes = {{.name = "Archive", .personality = "Plank Journaled", .mounted = false}}});
        ASSERT_TRUE(kl::world::addServer(*world, {.host = "nas.local", .displayName = "Office NAS"}));
        ASSERT_TRUE(kl::world::addServer(*world, {.host = "plain.local"}));
        ASSERT_TRUE(kl::world::addShare(*world, "nas.local", {.name = "Backups"}));
        mountShare("nas.local", "Backups", "Backups");
    }

    // What a sign-in and mount leaves in the world.
    void mountShare(const char* host, const char* share, const char* mountName) {
        auto server = kl::world::loadServer(*world, host);
        ASSERT_TRUE(server);
        server->share(share)->mount = kl::world::ShareMountRecord{mountName, "alex", "smb"};
        ASSERT_TRUE(kl::world::saveServer(*world, *server));
        fs::create_directories(world->mountsDirectory() / mountName);
    }
    URL volume(const std::string& mountName) const {
        return URL::fileURL((world->volumesDirectory() / mountName).string(), true);
    }

    kl::test::TestWorld world;
    kl::world::DiskRecord photos, samePhotos;
};

TEST_F(URLAdditionsTest, MountPointsAreThoseOfMountedVolumesAndSharesOnly) {
    const URL share = URL::fileURL((world->mountsDirectory() / "Backups").string(), true);
    fs::create_directories(world->volumesDirectory() / "Stray");
    struct Row {
        const char* name;
        URL url;
        bool valid;
        std::string volumeName;
    };
    const Row rows[] = {
        {"a mounted volume", volume("Photos"), true, "Photos"},
        {"the second volume named Photos", volume("Photos 1"), true, "Photos"},
        {"without the trailing slash", URL::fileURL((world->volumesDirectory() / "Photos").string()), true,
         "Photos"},
        {"a mounted share", share, true, "Backups"},
        {"a folder that is no mount", volume("Stray"), false, "Stray"},
        {"an unmounted volume's name", volume("Archive"), false, "Archive"},
        {"inside a volume", URL::fileURL((world->volumesDirectory() / "Photos" / "sub").string(), true),
         false, "sub"},
        {"outside the world", URL::fileURL("/tmp", true), false, "tmp"},
        {"a network URL", *URL::parse("smb://nas.local/Backups"), false, "Backups"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(kl_isValidMountPoint(row.url), row.valid) << row.name;
        EXPECT_EQ(kl_volumeName(row.url), row.volumeName) << row.name;
    }

    // A share that went away is no mount point any more, even while its folder is left.
    auto server = kl::world::loadServer(*world, "nas.local");
    server->share("Backups")->mount.reset();
    ASSERT_TRUE(kl::world::saveServer(*world, *server));
    EXPECT_FALSE(kl_isValidMountPoint(share));
}

TEST_F(URLAdditionsTest, HostNamesForDisplayComeFromTheWorldsServers) {
    EXPECT_EQ(kl_hostNameForDisplay(*URL::parse("smb://alex:secret@nas.local/Backups")), "Office NAS");
    EXPECT_EQ(kl_hostNameForDisplay(*URL::parse("smb://plain.local/Backups")), "plain.local");
    EXPECT_EQ(kl_hostNameForDisplay(*URL::parse("smb://unknown.example/x")), "unknown.example");
    EXPECT_EQ(kl_hostNameForDisplay(*URL::parse("smb://%2E%2E%2Fescape/x")), "../escape");
    EXPECT_EQ(kl_hostNameForDisplay(URL::fileURL("/tmp")), "");
}

TEST_F(URLAdditionsTest, ADirectoryAppearsEmptyOnlyWhenErasingItLosesNothing) {
    const fs::path base = world.root() / "dirs";
    struct Row {
        const char* name;
        std::function<void(const fs::path&)> make;
        bool empty;
    };
    const Row rows[] = {
        {"empty", [](const fs::path& d) { fs::create_directories(d); }, true},
        {"an empty lost+found", [](const fs::path& d) { fs::create_directories(d / "lost+found"); }, true},
        {"a lost+found with something in it",
         [](const fs::path& d) { kl::test::TestWorld::writeFile(d / "lost+found" / "#123", "x"); }, false},
        {"a hidden file", [](const fs::path& d) { kl::test::TestWorld::writeFile(d / ".notes", "x"); },
         false},
        {"an empty folder", [](const fs::path& d) { fs::create_directories(d / "Folder"); }, false},
        {"missing", [](const fs::path&) {}, false},
    };
    int index = 0;
    for (const Row& row : rows) {
        const fs::path directory = base / std::to_string(index++);
        row.make(directory);
        EXPECT_EQ(kl_directoryAppearsEmpty(URL::fileURL(directory.string(), true)), row.empty) << row.name;
    }
    EXPECT_FALSE(kl_directoryAppearsEmpty(*URL::parse("smb://nas.local/Backups")));
}

} // namespace
