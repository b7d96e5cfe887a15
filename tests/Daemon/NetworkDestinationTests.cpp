// Network destinations in-process: the share mounted for a backup with the stored sign-in and unmounted
// after it, and this computer's disk image made on the first backup.

#include "Daemon/BackupDaemon.h"
#include "Daemon/SnapshotStore.h"
#include "Platform/Keelson/BackupDestination.h"
#include "Platform/Keelson/KLConfiguration.h"
#include "Platform/Keelson/KLDaemonProtocol.h"
#include "Platform/Keelson/KLDiskImage.h"
#include "Platform/Keelson/KLSystemInformation.h"
#include "Platform/Keelson/URLAdditions.h"
#include "Platform/Log/LogRecord.h"
#include "Platform/Services/Keychain/SystemKeychainConfig.h"
#include "Platform/Services/NetConnect/NetConnect.h"
#include "Platform/Services/World/NetworkModel.h"
#include "Platform/Services/World/WorldBuilder.h"
#include "tests/Daemon/DaemonTesting.h"
#include "tests/Support/DiskFixtures.h"
#include "tests/Support/TestWorld.h"

#include <chrono>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using kl::test::read;
using namespace std::chrono_literals;
using kl::Dictionary;
using kl::KLDiskImage;
using kl::daemon::BackupDaemon;
using kl::daemon::SnapshotStore;
using kl::world::AccessRight;
using ::testing::HasSubstr;

// Also the file name of the image, "Studio Mac.slabpack", and part of its default volume name.
constexpr char kComputer[] = "Studio Mac";
constexpr char kSignIn[] = "s3cret"; // the account password of the fixtures' file server
constexpr char kImagePassword[] = "correct horse battery";

// Two paths with the same number on one file system are one file with two names, which is how the
// tests recognize shared data. lstat looks at a link itself, and a path that cannot be read gives
// 0.
ino_t inode(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_ino;
}

kl::world::WorldDescription studio() {
    kl::world::WorldDescription description;
    description.computerName = kComputer;
    return description;
}

// How the pane left a network destination: recorded while its share was mounted, the share's sign-in and
// the image's creation password stored, the share unmounted again.
struct PaneSetup {
    // What the server grants the account. The fixture's own mount in addDestination does not fail
    // on it, so a record can exist for a share that the daemon is later refused.
    AccessRight access = AccessRight::ReadWrite;
    bool supportsImages = true;
    bool baseStation = false; // a password-only disk of a base station
    // No value means that nothing is stored; a value other than the account's password stands for
    // a wrong one.
    std::optional<std::string> signIn = std::string(kSignIn);
    std::optional<std::string> creationPassword = std::string(kImagePassword);
    bool encrypted = true; // the record says so (LastKnownEncryptionState 2, as the pane writes it)
    bool leaveMounted = false;
};

// A test first calls addDestination, which leaves configuration, keychain and share as the pane
// would, then startDaemon, then backUp or verify. The image helpers look at the result from
// outside, whether the share is mounted at that moment or not.
class NetworkDestination : public ::testing::Test {
protected:
    void SetUp() override {
        const auto disk = world.addDisk({.mediaName = "Internal SSD",
                                         .internal = true,
                                         .volumes = {{.name = "Data", .personality = "Plank Journaled"}}});
        source = world->volumesDirectory() / "Data";
        kl::test::TestWorld::writeFile(source / "notes.txt", "notes");
        // The size matters to the quota test, whose limits are worked out for photos of about
        // 20,000 bytes.
        kl::test::TestWorld::writeFile(source / "photo.raw", std::string(20'000, 'p'));
        for (const auto& partition : disk.partitions)
            if (partition.volume) {
                // Only the Data volume is included, so the snapshots hold exactly the two files
                // written above and what a test adds.
                ASSERT_TRUE(configuration.setIncludedVolumeUUIDs({partition.volume->uuid}));
            }
    }
    // Ends the daemon while the world and the configuration it works with still exist.
    void TearDown() override { daemon.reset(); }

    // The order is fixed: the record and the address for remounting are both taken from the
    // mounted share, so everything that needs the mount comes before NCUnmount. The returned id is
    // what the daemon's calls expect.
    std::string addDestination(const PaneSetup& setup) {
        kl::world::ShareRecord share;
        share.supportsBackupDiskImages = setup.supportsImages;
        if (setup.baseStation) {
            // These replace the defaults of the fixture, because shareMounted and shareFolder look
            // the share up by the same members later.
            host = "station.local";
            shareName = "Station Disk";
            user = "admin";
            EXPECT_TRUE(kl::world::addServer(*world, {.host = "station.local",
                                                      .displayName = "Station",
                                                      .kind = kl::world::ServerRecord::Kind::BaseStation,
                                                      .passwordOnly = true,
                                                      .accounts = {{"admin", kSignIn}}}));
            share.name = shareName;
            share.access = {{"admin", setup.access}};
            EXPECT_TRUE(kl::world::addShare(*world, host, share));
        } else {
            share.name = shareName;
            share.access = {{"alex", setup.access}};
            kl::test::addShare(world, host, share);
        }
        mountPoint = kl::test::mountShare(world, host, shareName, shareName, "smb", user);
        kl::Error error;
        auto destination = kl::BackupDestination::initNewDestinationWithMountPoint(
            kl::URL::fileURL(mountPoint.string(), true), configuration, &error);
        EXPECT_TRUE(destination) << error.description();
        // Set before the record is added to the configuration, so that the daemon finds it there.
        if (setup.encrypted)
            destination->setLastKnownEncryptionState(2);
        EXPECT_TRUE(configuration.addDestination(*destination, &error)) << error.description();
        kl::WorldSystemKeychain keychain(world.shared());
        if (setup.signIn) {
            // The sign-in is stored for the address derived from the mount, not for one put
            // together by the test, so the daemon's lookup is tested against the real form.
            const auto remountURL = kl_URLForRemounting(kl::URL::fileURL(mountPoint.string(), true));
            EXPECT_TRUE(remountURL);
            EXPECT_EQ(keychain.storeKeyInSystemKeychain(*setup.signIn, user, *remountURL,
                                                        "Keelson Network Password"),
                      0);
        }
        if (setup.creationPassword) {
            // Stored under the destination's id, as there is no image yet and so no encryption
            // UUID. The first backup stores the password again under the UUID.
            EXPECT_TRUE(keychain.storeSystemKeychainPassword(
                *setup.creationPassword, destination->destinationID(),
                std::string("Keelson encryption password for “") + kComputer + "”"));
        }
        if (!setup.leaveMounted) {
            EXPECT_EQ(NCUnmount(mountPoint), 0);
        }
        return destination->destinationID();
    }

    void startDaemon() {
        daemon = kl::test::startedDaemon(world);
        ASSERT_TRUE(daemon);
    }
    Dictionary backUp(const std::string& id) { return kl::test::backUpToTheEnd(*daemon, id); }
    // Returns only after the daemon has gone idle, so the entry already holds the outcome of the
    // check.
    Dictionary verify(const std::string& id) {
        EXPECT_TRUE(daemon->startHealthCheck({id, true}));
        daemon->waitUntilIdle();
        return daemon->status().entry(id);
    }

    // Reads the server's record again on each call and so sees what the daemon changed in the
    // meantime. An unknown server or share counts as not mounted.
    bool shareMounted() const {
        const auto server = kl::world::loadServer(*world, host);
        return server && server->share(shareName) && server->share(shareName)->mount.has_value();
    }
    // Where the share's contents are now.
    fs::path shareFolder() const {
        // The contents are found at the mount point while the share is mounted and in the server's
        // store otherwise. Each call decides anew, so a path kept from before a mount or unmount
        // may no longer lead to them.
        return shareMounted() ? mountPoint : kl::world::shareStorePath(*world, host, shareName);
    }
    fs::path imagePath() const { return shareFolder() / (std::string(kComputer) + ".slabpack"); }
    // Null when there is no image at that place; the tests use this to tell whether one was made.
    std::shared_ptr<KLDiskImage> image() const {
        return KLDiskImage::diskImageAtURL(kl::URL::fileURL(imagePath().string(), true));
    }
    // An entry that is missing or is no string gives an empty string, like an image whose info
    // cannot be read. The image itself has to exist.
    std::string imageInfo(const char* key) const {
        const auto info = image()->imageInfoOpenEncryption(false);
        const std::string* value = info ? info->value(key).string() : nullptr;
        return value ? *value : std::string();
    }
    std::string encryptionUUID() const {
        const auto info = image()->imageInfoOpenEncryption(false);
        const std::string* uuid =
            info ? info->value(kl::kDiskImageEncryptionInfoKey)[kl::kDiskImageEncryptionUUIDKey].string()
                 : nullptr;
        return uuid ? *uuid : std::string();
    }
    // An empty list can mean no image, an image that does not open with the password, or one
    // without snapshots. The password is also passed for an unencrypted image, which opens all the
    // same. The image is detached again before the list is returned.
    std::vector<kl::daemon::SnapshotInfo> snapshotsInImage() const {
        auto opened = image();
        if (!opened)
            return {};
        const auto contents = opened->attach(std::string(kImagePassword));
        if (!contents)
            return {};
        auto snapshots = SnapshotStore::atRoot(contents->path()).snapshots();
        opened->detach();
        return snapshots;
    }
    // The passwords live in the system keychain and nowhere else: no other file of the world, no log line.
    void expectNoPasswordsOutside(const kl::log::CaptureSink& log, std::vector<std::string> more = {}) const {
        more.push_back(kSignIn);
        more.push_back(kImagePassword);
        for (const std::string& secret : more) {
            EXPECT_FALSE(log.anyLineContains(secret)) << secret;
            // Reads each regular file below the world's root in full, the share's store and the
            // image included. Only files directly in the keychain's folder are left out.
            for (const auto& item : fs::recursive_directory_iterator(world.root())) {
                if (item.path().parent_path() == world->keychainDirectory() || !item.is_regular_file())
                    continue;
                EXPECT_EQ(read(item.path()).find(secret), std::string::npos)
                    << secret << " in " << item.path();
            }
        }
    }
    // Edits the record as a dictionary and builds a destination from it again, so keys without a
    // setter can be changed too. The id must already be in the configuration.
    void change(const std::string& id, std::string_view key, const kl::Value& value) {
        Dictionary record = configuration.destination(id)->dictionary();
        record.set(key, value);
        const auto destination = kl::BackupDestination::fromDictionary(record);
        ASSERT_TRUE(destination);
        ASSERT_TRUE(configuration.replaceDestination(*destination));
    }
    // Gives an empty string when the entry has no error. The tables expect "" for success, and
    // every string contains that, so the result code is what proves success there.
    static std::string description(const Dictionary& entry) {
        const std::string* text = entry.value("Error")["Description"].string();
        return text ? *text : std::string();
    }

    kl::test::TestWorld world{studio()};
    kl::KLConfiguration configuration;
    fs::path source, mountPoint;
    std::string host = "nas.local", shareName = "Backups", user = "alex";
    // Declared last and therefore destroyed first, before the world and the configuration.
    std::unique_ptr<BackupDaemon> daemon;
};

TEST_F(NetworkDestination, TheFirstBackupMakesTheEncryptedImageAndLaterOnesShareUnchangedFiles) {
    const std::string id = addDestination({});
    // The capture begins before the daemon starts, so the search for passwords at the end covers
    // its first lines as well.
    kl::log::ScopedCapture log;
    startDaemon();
    Dictionary entry = backUp(id);
    ASSERT_EQ(entry.value("LastBackupResultCode").int64(), 0) << entry.description();
    EXPECT_FALSE(shareMounted()) << "unmounted again: the daemon mounted it";

    // The image: this computer's, encrypted with the creation password, and only with it.
    ASSERT_TRUE(image()) << imagePath();
    EXPECT_EQ(imageInfo(kl::kDiskImageComputerNameKey), kComputer);
    EXPECT_EQ(imageInfo(kl::kDiskImageHostUUIDKey), kl::KLSystemInformation::hostUUID());
    EXPECT_EQ(imageInfo(kl::kDiskImageVolumeNameKey), std::string("Backups of ") + kComputer);
    EXPECT_TRUE(image()->isEncrypted());
    EXPECT_TRUE(image()->validatePassword(kImagePassword));
    // No password and an empty one must both fail in the same way as a wrong one, and not open the
    // image as if it were unencrypted.
    for (const std::optional<std::string>& wrong :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        kl::Error error;
        EXPECT_FALSE(image()->attach(wrong, &error));
        EXPECT_TRUE(error.is(kl::kDiskImageErrorDomain, kl::DiskImageErrorCode::WrongPassword));
    }
    // A true beginning of the password: a comparison that stopped at the shorter length would
    // accept it.
    EXPECT_FALSE(image()->validatePassword("correct horse"));
    // Its password under its encryption UUID, and the UUID on the destination: later backups find it.
    const std::string uuid = encryptionUUID();
    ASSERT_FALSE(uuid.empty());
    EXPECT_EQ(kl::WorldSystemKeychain(world.shared())
                  .passwordForAccount(uuid, std::string(kComputer) + ".slabpack"),
              kImagePassword);
    // The destination keeps only the UUID; the password itself stays in the keychain under it.
    EXPECT_EQ(configuration.destination(id)->dictionary().value(kl::kDestinationDiskImageKeychainUUIDKey),
              kl::Value(uuid));
    auto snapshots = snapshotsInImage();
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(read(snapshots[0].path / "Data/notes.txt"), "notes");
    EXPECT_TRUE(entry.value("NewestBackupDate").date()) << "the history is read before the share goes";

    // The second backup: the same image, unchanged files shared with the first snapshot.
    kl::test::TestWorld::writeFile(source / "notes.txt", "notes, edited");
    // Taken before the second backup. An image made anew would have another UUID even under the
    // same name.
    const std::string imageUUID = imageInfo(kl::kDiskImageImageUUIDKey);
    entry = backUp(id);
    ASSERT_EQ(entry.value("LastBackupResultCode").int64(), 0) << entry.description();
    EXPECT_FALSE(shareMounted());
    EXPECT_EQ(imageInfo(kl::kDiskImageImageUUIDKey), imageUUID) << "not made again";
    snapshots = snapshotsInImage();
    ASSERT_EQ(snapshots.size(), 2u);
    // The untouched photo is one file in both snapshots and takes its space once. The edited note
    // has to be a new file, since writing into the shared one would change the first snapshot too.
    EXPECT_EQ(inode(snapshots[0].path / "Data/photo.raw"), inode(snapshots[1].path / "Data/photo.raw"));
    EXPECT_NE(inode(snapshots[0].path / "Data/notes.txt"), inode(snapshots[1].path / "Data/notes.txt"));
    EXPECT_EQ(read(snapshots[1].path / "Data/notes.txt"), "notes, edited");

    // The pane's password check agrees: the stored password opens the image on the mounted share.
    kl::test::mountShare(world, host, shareName, shareName);
    // The daemon unmounted the share after the backup, so the test mounts it again first; the path
    // passed then lies on the mount.
    EXPECT_EQ(daemon->validateDiskImagePassword(imagePath().string()), kl::kKeelsondResultValid);

    EXPECT_TRUE(log->contains("********")) << "the sign-in is logged masked";
    expectNoPasswordsOutside(*log);
}

// What the first backup makes of the destination as the pane left it.
struct ImageCase {
    // Becomes part of the test's name, so it has to be unique and made of letters and digits only.
    std::string name;
    PaneSetup setup;
    std::optional<std::string> configuredVolumeName;
    // The code in the status: 0 for success. The rows expect 2004 for a share that is read-only
    // and 2001 for the other refusals.
    int64_t result;
    bool imageMade;
    // Looked at only when an image is made, like the volume name.
    bool encrypted;
    std::string volumeName; // of the image made
    std::string errorText;  // a part of the status's error
};

class NetworkImageCreation : public NetworkDestination, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(NetworkImageCreation, FirstBackup) {
    const ImageCase& row = GetParam();
    if (row.configuredVolumeName) {
        ASSERT_TRUE(configuration.setLocalizedDiskImageVolumeName(*row.configuredVolumeName));
    }
    const std::string id = addDestination(row.setup);
    kl::log::ScopedCapture log;
    startDaemon();
    const Dictionary entry = backUp(id);
    EXPECT_EQ(entry.value("LastBackupResultCode").int64(), row.result) << entry.description();
    EXPECT_THAT(description(entry), HasSubstr(row.errorText));
    EXPECT_FALSE(shareMounted());
    // An ASSERT, because the lines further down use the image without asking again.
    ASSERT_EQ(image() != nullptr, row.imageMade);
    // Looks at the bare path as well, since a half-made image might not open as one and would go
    // unnoticed above.
    EXPECT_EQ(fs::exists(imagePath()), row.imageMade) << "nothing left behind";
    if (!row.imageMade)
        return;
    EXPECT_EQ(image()->isEncrypted(), row.encrypted);
    EXPECT_EQ(imageInfo(kl::kDiskImageVolumeNameKey), row.volumeName);
    // The destination has a keychain UUID exactly when its image is encrypted; an unencrypted one
    // must not point to a password.
    EXPECT_EQ(
        configuration.destination(id)->dictionary().value(kl::kDestinationDiskImageKeychainUUIDKey).isNull(),
        !row.encrypted);
    EXPECT_EQ(snapshotsInImage().size(), row.result == 0 ? 1u : 0u);
    expectNoPasswordsOutside(*log);
}

// Stands above the table that uses it: objects of one file are initialized from top to bottom, so
// a row further up could copy a string that is not built yet.
const std::string kDefaultVolume = std::string("Backups of ") + kComputer;

// Each row departs from the default setup in as little as possible, so the result can be put down
// to that. The first and third both lack the creation password and differ in whether the record
// says encrypted: one gets a plain image, the other fails with 2001.
INSTANTIATE_TEST_SUITE_P(Cases, NetworkImageCreation,
                         ::testing::Values(ImageCase{"NoCreationPasswordMakesItUnencrypted",
                                                     {.creationPassword = std::nullopt, .encrypted = false},
                                                     std::nullopt,
                                                     0,
                                                     true,
                                                     false,
                                                     kDefaultVolume,
                                                     ""},
                                           ImageCase{"TheConfiguredVolumeName",
                                                     {},
                                                     "Sauvegardes de Studio",
                                                     0,
                                                     true,
                                                     true,
                                                     "Sauvegardes de Studio",
                                                     ""},
                                           // An encrypted destination whose creation password went missing is
                                           // never made unencrypted.
                                           ImageCase{"EncryptedButItsCreationPasswordIsGone",
                                                     {.creationPassword = std::nullopt},
                                                     std::nullopt,
                                                     2001,
                                                     false,
                                                     false,
                                                     "",
                                                     "encryption password is missing"},
                                           ImageCase{"AShareThatAllowsNoImages",
                                                     {.supportsImages = false},
                                                     std::nullopt,
                                                     2001,
                                                     false,
                                                     false,
                                                     "",
                                                     "does not allow backup disk images"},
                                           ImageCase{"AReadOnlyShare",
                                                     {.access = AccessRight::ReadOnly},
                                                     std::nullopt,
                                                     2004,
                                                     false,
                                                     false,
                                                     "",
                                                     "read-only"}),
                         [](const ::testing::TestParamInfo<ImageCase>& info) { return info.param.name; });

// How the share gets mounted for the backup, and what is unmounted afterwards.
struct MountCase {
    std::string name;
    PaneSetup setup;
    int64_t result;
    std::string errorText;
    // True only for the share that was mounted before the backup began: the daemon unmounts what
    // it mounted itself and leaves the user's mount alone.
    bool mountedAfter;
};

class NetworkShareMounting : public NetworkDestination, public ::testing::WithParamInterface<MountCase> {};

TEST_P(NetworkShareMounting, Backup) {
    const MountCase& row = GetParam();
    const std::string id = addDestination(row.setup);
    kl::log::ScopedCapture log;
    startDaemon();
    const Dictionary entry = backUp(id);
    EXPECT_EQ(entry.value("LastBackupResultCode").int64(), row.result) << entry.description();
    EXPECT_THAT(description(entry), HasSubstr(row.errorText));
    EXPECT_EQ(shareMounted(), row.mountedAfter);
    if (row.result == 0) {
        EXPECT_EQ(snapshotsInImage().size(), 1u);
    } else {
        EXPECT_FALSE(fs::exists(imagePath())) << "nothing made on a share that was never reached";
    }
    // Passes the sign-in the row stored, so a wrong password is searched for too. Without one, the
    // account's real password is simply searched for twice.
    expectNoPasswordsOutside(*log, {row.setup.signIn.value_or(kSignIn)});
}

// A wrong password and an account without access give the same text, as the server refuses the
// sign-in in both cases. A missing sign-in is told apart from them.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkShareMounting,
    ::testing::Values(
        MountCase{"WithTheStoredSignIn", {}, 0, "", false},
        MountCase{"APasswordOnlyDiskOfABaseStation", {.baseStation = true}, 0, "", false},
        MountCase{"MountedByTheUserStaysMounted", {.leaveMounted = true}, 0, "", true},
        MountCase{"NoStoredSignIn", {.signIn = std::nullopt}, 2001, "no password for it is stored", false},
        MountCase{"AWrongStoredPassword",
                  {.signIn = std::string("not the password")},
                  2001,
                  "refused the stored sign-in",
                  false},
        MountCase{"AnAccountWithoutAccess",
                  {.access = AccessRight::None},
                  2001,
                  "refused the stored sign-in",
                  false}),
    [](const ::testing::TestParamInfo<MountCase>& info) { return info.param.name; });

TEST_F(NetworkDestination, LinksInTheShareAreNeverFollowed) {
    const std::string id = addDestination({.leaveMounted = true});
    startDaemon();
    // The user's own data, where a link in the share points.
    const fs::path elsewhere = source / "Elsewhere";
    // An empty folder inside the source serves as the probe: whatever the daemon wrote through a
    // link would show up in it.
    fs::create_directories(elsewhere);

    // The image's name is a link.
    fs::create_directory_symlink(elsewhere, imagePath());
    Dictionary entry = backUp(id);
    EXPECT_EQ(entry.value("LastBackupResultCode").int64(), 2001) << entry.description();
    EXPECT_TRUE(fs::is_symlink(imagePath())) << "left alone";
    EXPECT_TRUE(fs::is_empty(elsewhere));
    // Removes the link and not the folder it leads to.
    fs::remove(imagePath());

    // The share's folder itself is swapped for a link.
    const fs::path moved = world->mountsDirectory() / ".moved";
    // The path stays the same but now leads to the probe, while the real contents wait under
    // another name. A daemon that trusted the path would make its image in the user's data.
    fs::rename(mountPoint, moved);
    fs::create_directory_symlink(elsewhere, mountPoint);
    entry = backUp(id);
    EXPECT_EQ(entry.value("LastBackupResultCode").int64(), 2001) << entry.description();
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing made through the link";
    fs::remove(mountPoint);
    fs::rename(moved, mountPoint);

    // With the share's folder back in place the same destination works, so the two failures came
    // from the links and nothing else.
    EXPECT_EQ(backUp(id).value("LastBackupResultCode").int64(), 0);
    EXPECT_TRUE(fs::is_directory(mountPoint / (std::string(kComputer) + ".slabpack")));
}

TEST_F(NetworkDestination, ARootDaemonGivesTheImageToTheSharesOwner) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can make files for another user";
    const std::string id = addDestination({});
    // Done while the share is unmounted, on the folder in the server's store. User and group have
    // different numbers, so a mix-up of the two would show.
    ASSERT_EQ(::chown(kl::world::shareStorePath(*world, host, shareName).c_str(), 4242, 4343), 0);
    startDaemon();
    ASSERT_EQ(backUp(id).value("LastBackupResultCode").int64(), 0);
    // Checks the image's folder and two entries inside it, because each is made separately and
    // needs its own change of owner.
    for (const fs::path& made : {imagePath(), imagePath() / "Info.plist", imagePath() / "Contents"}) {
        struct stat info {};
        ASSERT_EQ(::lstat(made.c_str(), &info), 0) << made;
        EXPECT_EQ(info.st_uid, 4242u) << made;
        EXPECT_EQ(info.st_gid, 4343u) << made;
    }
}

TEST_F(NetworkDestination, AVerificationMountsTheShareButNeverMakesAnImage) {
    const std::string id = addDestination({});
    startDaemon();
    Dictionary entry = verify(id);
    // With no image there is nothing to check, and this is reported as a failure and not as a good
    // result.
    EXPECT_EQ(entry.value("HealthCheck")["ResultCode"].int64(), 2001) << entry.description();
    EXPECT_FALSE(fs::exists(imagePath())) << "nothing to verify is no reason to make an image";
    EXPECT_FALSE(shareMounted());

    // Makes the image, so that the same verification can now succeed and the first outcome is
    // known to come from its absence.
    ASSERT_EQ(backUp(id).value("LastBackupResultCode").int64(), 0);
    entry = verify(id);
    EXPECT_EQ(entry.value("HealthCheck")["ResultCode"].int64(), 0) << entry.description();
    EXPECT_FALSE(shareMounted());
    EXPECT_FALSE(image()->isAttached()) << "detached after the verification";
}

TEST_F(NetworkDestination, TheDestinationsQuotaLimitsWhatItsImageHolds) {
    const std::string id = addDestination({});
    // Room for two versions of the photo, not three.
    change(id, kl::kDestinationQuotaKey, kl::Value(int64_t(45'000)));
    startDaemon();
    std::vector<std::string> names;
    // The photo has 20,000, 20,001 and 20,002 bytes in turn, so each version differs in size as
    // well as content. Two fit into 45,000 with 40,001 bytes and the small note; a third would
    // make over 60,000, so the oldest snapshot has to go.
    for (size_t version = 0; version < 3; ++version) {
        kl::test::TestWorld::writeFile(source / "photo.raw",
                                       std::string(20'000 + version, char('a' + version)));
        const Dictionary entry = backUp(id);
        ASSERT_EQ(entry.value("LastBackupResultCode").int64(), 0) << version << ": " << entry.description();
        // Read after each backup, because the third one removes a snapshot and the names are
        // needed to tell which.
        names.push_back(snapshotsInImage().back().name);
    }
    auto snapshots = snapshotsInImage();
    ASSERT_EQ(snapshots.size(), 2u) << "the oldest went to make room";
    EXPECT_EQ(snapshots[0].name, names[1]);
    EXPECT_EQ(snapshots[1].name, names[2]);

    // Not even the newest alone leaves room: nothing is deleted, the backup fails.
    change(id, kl::kDestinationQuotaKey, kl::Value(int64_t(30'000)));
    // The newest snapshot's photo of 20,002 bytes and this one of 20,010 come to 40,012, above the
    // limit of 30,000. Deleting the older snapshot would not be enough, so both stay and the
    // backup ends with 2002.
    kl::test::TestWorld::writeFile(source / "photo.raw", std::string(20'010, 'z'));
    const Dictionary entry = backUp(id);
    EXPECT_EQ(entry.value("LastBackupResultCode").int64(), 2002) << entry.description();
    EXPECT_EQ(snapshotsInImage().size(), 2u);
    EXPECT_FALSE(shareMounted());
}

} // namespace
