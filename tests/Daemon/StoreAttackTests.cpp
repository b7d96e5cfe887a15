// keelsond as root on a world that an unprivileged user owns, attacked by that user: each test plays an
// attack's steps (the user's as `nobody`, through setpriv) against the daemon's own code and checks that
// nothing outside the world was written, changed, deleted or copied into a backup the user can read.

#include "Daemon/BackupDaemon.h"
#include "Daemon/SnapshotEngine.h"
#include "Daemon/SnapshotStore.h"
#include "Daemon/StatusWriter.h"
#include "Platform/Foundation/PropertyList.h"
#include "Platform/Keelson/BackupDestination.h"
#include "Platform/Keelson/KLConfiguration.h"
#include "Platform/Log/KLLogging.h"
#include "Platform/Log/LogRecord.h"
#include "Platform/Services/World/WorldBuilder.h"
#include "tests/Daemon/DaemonTesting.h"
#include "tests/Support/TestWorld.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using kl::daemon::SnapshotEngine;
using kl::daemon::SnapshotProgress;
using kl::daemon::SnapshotRequest;
using kl::daemon::SnapshotSource;
using kl::daemon::SnapshotStore;
using kl::test::read;

// The setpriv command in asAttacker spells out the same number, so the two must change together.
// Otherwise giveToAttacker would hand files to one uid while the steps run as another.
constexpr uid_t kAttacker = 65534; // nobody

// Runs shell steps as the attacker; true when they all succeeded.
bool asAttacker(const std::string& steps) {
    // The steps travel inside single quotes, so they must not contain a single quote themselves.
    // Double quotes and $ pass the outer shell untouched and are expanded by the inner sh, which
    // the swap loops with "$f" depend on. Clearing the groups drops root's supplementary groups,
    // which could otherwise still grant access.
    const std::string command =
        "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '" + steps + "' >/dev/null 2>&1";
    // std::system gives a wait status, not an exit code. A shell that was killed by a signal or
    // exited with anything but 0 counts as failure.
    const int status = std::system(command.c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The mode is set by chmod after the file exists, so the umask of the test process has no
// influence on it.
void write(const fs::path& path, const std::string& contents, mode_t mode = 0644) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the contents are on
    // file before the mode changes.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
    ::chmod(path.c_str(), mode);
}

// Changes the owner of links themselves, not of what they point to. The root needs its own call
// because the iterator yields only what lies below it.
void giveToAttacker(const fs::path& root) {
    ::lchown(root.c_str(), kAttacker, kAttacker);
    // By default the iterator does not descend into linked folders, so ownership outside the tree
    // stays as it is.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        ::lchown(it->path().c_str(), kAttacker, kAttacker);
}

// Everything below a folder as it stands: what no attack may change.
std::map<std::string, std::string> stateOf(const fs::path& root) {
    // Maps each relative path to its type and mode, owner, size, nanosecond field of the
    // modification time and, for regular files, contents. A 0644 file of root's holding "root's
    // own file" starts with "33188 0 15", since 0100644 octal is 33188 and the text has 15 bytes.
    std::map<std::string, std::string> state;
    // With an error code the walk ends instead of throwing. If the root itself is gone, only the
    // "." entry remains with zeros, which differs from any earlier state of a real folder.
    std::error_code code;
    for (auto it = fs::recursive_directory_iterator(root, code);
         !code && it != fs::recursive_directory_iterator(); it.increment(code)) {
        struct stat info {};
        ::lstat(it->path().c_str(), &info);
        // st_mode carries the file type as well as the permissions, so a file replaced by a link
        // or a folder shows up as a change.
        std::string line = std::to_string(info.st_mode) + " " + std::to_string(info.st_uid) + " " +
                           std::to_string(info.st_size) + " " + std::to_string(info.st_mtim.tv_nsec);
        // Only regular files are read, judged by lstat, so a link is recorded as a link and its
        // target is not opened.
        if (S_ISREG(info.st_mode))
            line += " " + read(it->path());
        state.emplace(fs::relative(it->path(), root).string(), line);
    }
    struct stat top {};
    ::lstat(root.c_str(), &top);
    // The iterator leaves out the root, so its mode and owner are kept under ".". Entries added to
    // or removed from it appear as keys of the map anyway.
    state.emplace(".", std::to_string(top.st_mode) + " " + std::to_string(top.st_uid));
    return state;
}

// Whether any file below `root` holds `text`.
bool anyFileHolds(const fs::path& root, const std::string& text) {
    std::error_code code;
    // Links are skipped because is_regular_file follows them: text merely reachable through a link
    // is not a copy of it. A walk that ends in an error also yields false, so callers should first
    // establish that the folder is there.
    for (auto it = fs::recursive_directory_iterator(root, code);
         !code && it != fs::recursive_directory_iterator(); it.increment(code))
        if (it->is_regular_file() && !it->is_symlink() && read(it->path()).find(text) != std::string::npos)
            return true;
    return false;
}

// A world folder the attacker owns (its volumes "Data", the source, and "Backups", the destination) and,
// beside it, root's own folders: "target" (0755, where a link may point) and "secret" (0700).
class Attack : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip comes before base is assigned, and TearDown still runs after it. The empty base
        // is what tells TearDown that there is nothing to compare or remove.
        if (::geteuid() != 0)
            GTEST_SKIP() << "the attacks need the daemon to run as root";
        // The process id separates test processes running side by side, the counter separates
        // tests within one process. Leftovers of an earlier process with the same id are removed
        // below.
        static std::atomic<int> counter{0};
        base = fs::temp_directory_path() /
               ("kl-attack-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(base);
        fs::create_directories(world());
        fs::create_directories(source());
        fs::create_directories(destination());
        write(outside() / "target" / "victim.txt", "root's own file");
        // Bait: code that followed a link to "target" and cleared away in-progress folders there
        // would remove this one, and the comparison in TearDown would notice.
        fs::create_directories(outside() / "target" / ".inprogress-2020-01-01-000000");
        write(outside() / "secret" / "secret.txt", "TOP SECRET", 0600);
        ::chmod((outside() / "secret").c_str(), 0700);
        ::chmod(base.c_str(), 0755);
        // Taken last, after every mode is set. A test in this fixture must not change anything
        // below outside() itself, or TearDown reports it.
        before = stateOf(outside());
    }
    void TearDown() override {
        if (base.empty())
            return;
        // Compared before the cleanup, so each test of this fixture makes this check even when its
        // own expectations say nothing about the outside folders.
        EXPECT_EQ(stateOf(outside()), before) << "root's folders outside the world changed";
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }

    fs::path world() const { return base / "world"; }
    fs::path outside() const { return base / "outside"; }
    fs::path source() const { return world() / "volumes" / "Data"; }
    fs::path destination() const { return world() / "volumes" / "Backups"; }
    // Built anew from the path on each call, so after a swap it names whatever stands there then.
    // The test that moves the volume therefore reads the result through the moved path.
    SnapshotStore store() const { return SnapshotStore::atRoot(destination()); }
    SnapshotRequest request() const {
        SnapshotRequest request;
        // The source's name becomes the folder inside the snapshot, which is why the tests look
        // for copies under "Data/".
        request.sources.push_back(SnapshotSource{"Data", source(), {}});
        return request;
    }
    // One run of the daemon's engine, with the attacker's steps when the copy starts.
    std::optional<kl::daemon::SnapshotResult> run(const std::string& steps = {}, kl::Error* error = nullptr) {
        std::atomic<bool> cancelled{false};
        // Progress may report the copying step repeatedly; the flag makes the steps run once.
        bool attacked = false;
        SnapshotEngine engine(store());
        return engine.run(
            request(), cancelled,
            [&](const SnapshotProgress& progress) {
                // std::system waits for the shell, so the callback does not return before the swap
                // is complete.
                if (progress.step == SnapshotProgress::Step::Copying && !attacked && !steps.empty()) {
                    attacked = true;
                    // Without this check a swap that failed would leave an ordinary backup, and
                    // the test could pass without having tested anything.
                    EXPECT_TRUE(asAttacker(steps)) << "the attack's steps ran: " << steps;
                }
            },
            error);
    }

    fs::path base;
    std::map<std::string, std::string> before;
};

TEST_F(Attack, AStoreThatIsALinkIsRefused) {
    write(source() / "a.txt", "alpha");
    // SetUp made these folders as root. Until they change hands, the user could not create the
    // link in the destination.
    giveToAttacker(world());
    ASSERT_TRUE(asAttacker("ln -s " + (outside() / "target").string() + " " +
                           (destination() / "Backups.keelson").string()));
    kl::Error error;
    EXPECT_FALSE(store().prepare({"HOST", "Computer", {}}, &error));
    // The exact code matters: a refusal for another reason, such as a missing folder, must not
    // satisfy the test.
    EXPECT_EQ(error.code(), ELOOP) << error.description();
    // The engine has to refuse on its own, without relying on prepare having been called and
    // having failed.
    EXPECT_FALSE(run({}, &error));
    EXPECT_FALSE(store().exists());
}

TEST_F(Attack, OnlyRootsOwnLinksOnTheWayAreFollowed) {
    write(source() / "a.txt", "alpha");
    // Only the world changes hands. The link made next lies in base, which stays root's, and that
    // is the difference between it and the user's link further down.
    giveToAttacker(world());
    // Root's link in root's folder (a home folder that lives elsewhere) leads to the world.
    fs::create_directory_symlink(world(), base / "by-root");
    const SnapshotStore throughRoots = SnapshotStore::atRoot(base / "by-root" / "volumes" / "Backups");
    kl::Error error;
    EXPECT_TRUE(throughRoots.prepare({"HOST", "Computer", {}}, &error)) << error.description();
    // Checked through the real path, which shows that the store arrived in the world and not
    // somewhere else.
    EXPECT_TRUE(fs::exists(destination() / "Backups.keelson" / "Info.plist"));
    // The user's link inside the world does not, though it leads to the same folder.
    ASSERT_TRUE(
        asAttacker("ln -s " + destination().string() + " " + (world() / "volumes" / "Other").string()));
    const SnapshotStore throughTheUsers = SnapshotStore::atRoot(world() / "volumes" / "Other");
    // The same destination, which by now holds a properly prepared store, is refused here, so only
    // the link on the way can be the reason.
    EXPECT_FALSE(throughTheUsers.prepare({"HOST", "Computer", {}}, &error));
    EXPECT_EQ(error.code(), ELOOP) << error.description();
}

TEST_F(Attack, AStoreTheUserMadeIsRefused) {
    write(source() / "a.txt", "alpha");
    giveToAttacker(world());
    // The user's own folder, whose in-progress snapshot they would swap for a link during the copy.
    ASSERT_TRUE(asAttacker("mkdir " + (destination() / "Backups.keelson").string()));
    kl::Error error;
    EXPECT_FALSE(store().prepare({"HOST", "Computer", {}}, &error));
    // The folder is a real one, so the refusal rests on who owns it and not on a link, hence a
    // code other than ELOOP.
    EXPECT_EQ(error.code(), EPERM) << error.description();
    // If the glob matches nothing, sh keeps the pattern as the name, and the loop would leave a
    // link called ".inprogress-*". The folder being empty at the end thus also shows that the
    // steps never ran.
    const std::string swap = "cd " + (destination() / "Backups.keelson").string() +
                             " && for f in .inprogress-*; do rm -rf \"$f\"; ln -s " +
                             (outside() / "target").string() + " \"$f\"; done";
    EXPECT_FALSE(run(swap, &error));
    EXPECT_TRUE(fs::is_empty(destination() / "Backups.keelson"));
}

TEST_F(Attack, TheStoreSwappedDuringTheCopyIsNotFollowed) {
    write(source() / "a.txt", "alpha");
    write(source() / "Users/alex/notes.txt", "notes");
    ::chmod(source().c_str(), 0777);
    ASSERT_TRUE(store().prepare({"HOST", "Computer", {}}));
    // This hands over the store as well, so its folder and Info.plist go back to root right after.
    // A store folder owned by the user would be refused before the copy starts, and the swap would
    // never happen.
    giveToAttacker(world());
    ::lchown((destination() / "Backups.keelson").c_str(), 0, 0);
    ::lchown((destination() / "Backups.keelson" / "Info.plist").c_str(), 0, 0);
    // The volume's folder goes aside; in its place a store whose in-progress snapshot leads to root's folder.
    const fs::path moved = world() / "volumes" / "Moved";
    // The name of the in-progress snapshot exists only once the run has begun, so the loop reads
    // it from the moved store and gives the false store a link of the same name.
    const std::string swap = "mv " + destination().string() + " " + moved.string() + " && mkdir -p " +
                             (destination() / "Backups.keelson").string() + " && cd " +
                             (moved / "Backups.keelson").string() + " && for f in .inprogress-*; do ln -s " +
                             (outside() / "target").string() + " " +
                             (destination() / "Backups.keelson").string() + "/\"$f\"; done";
    kl::Error error;
    const auto result = run(swap, &error);
    ASSERT_TRUE(result) << error.description();
    // The snapshot went where the daemon had opened the store: the folder that was moved.
    EXPECT_EQ(read(moved / "Backups.keelson" / result->snapshot.name / "Data/Users/alex/notes.txt"), "notes");
    EXPECT_FALSE(fs::exists(outside() / "target" / "Data"));
}

TEST_F(Attack, ASourceFolderSwappedAfterTheScanIsNotFollowed) {
    // The user's folder holds a file named like root's secret; after the scan the folder becomes a link to
    // root's 0700 folder.
    write(source() / "docs" / "secret.txt", "mine");
    write(source() / "plain.txt", "plain");
    ASSERT_TRUE(store().prepare({"HOST", "Computer", {}}));
    // Only the source changes hands; the prepared store stays root's and needs no chown back.
    giveToAttacker(source());
    // The link takes the name "docs", so the path docs/secret.txt found by the scan now leads to
    // root's file of the same name.
    const std::string swap = "cd " + source().string() + " && mv docs docs-old && ln -s " +
                             (outside() / "secret").string() + " docs";
    kl::Error error;
    const auto result = run(swap, &error);
    ASSERT_TRUE(result) << error.description();
    EXPECT_FALSE(anyFileHolds(store().directory(), "TOP SECRET")) << "root's secret was copied";
    // One swapped folder must not cost the user the rest of the backup.
    EXPECT_EQ(read(result->snapshot.path / "Data/plain.txt"), "plain");
    EXPECT_GE(result->skipped, 1);
}

TEST_F(Attack, TheBackedUpUserCannotChangeTheirBackups) {
    write(source() / "private.txt", "only mine", 0600);
    write(source() / "tool", "#!/bin/sh\n", 04755);
    fs::create_directories(source() / "folder");
    ASSERT_TRUE(store().prepare({"HOST", "Computer", {}}));
    giveToAttacker(world());
    ::chmod((source() / "tool").c_str(), 04755); // chown clears the set-ID bit
    ::chown(store().directory().c_str(), 0, 0);
    kl::Error error;
    const auto first = run({}, &error);
    ASSERT_TRUE(first) << error.description();
    const fs::path copy = first->snapshot.path / "Data";
    struct stat file {
    }, tool{}, folder{};
    ASSERT_EQ(::lstat((copy / "private.txt").c_str(), &file), 0);
    ASSERT_EQ(::lstat((copy / "tool").c_str(), &tool), 0);
    ASSERT_EQ(::lstat((copy / "folder").c_str(), &folder), 0);
    EXPECT_EQ(file.st_uid, 0u);
    EXPECT_EQ(folder.st_uid, 0u);
    // 0222 covers the write bits of owner, group and others: 0644 would leave 0200 and fail, 0444
    // leaves 0.
    EXPECT_EQ(file.st_mode & 0222, 0u);
    EXPECT_EQ(folder.st_mode & 0222, 0u);
    EXPECT_EQ(tool.st_mode & (S_ISUID | S_ISGID), 0u) << "a root-owned set-ID copy of the user's program";

    const std::string item = (copy / "private.txt").string();
    // This success also shows that the user can reach the path and that commands run, so the
    // failures below come from permissions.
    EXPECT_TRUE(asAttacker("cat " + item + " | grep -q \"only mine\"")) << "the owner still reads it";
    // Each change runs by itself, because a chain would stop at the first failure and leave the
    // rest untried. Removing, renaming and creating depend on the folder's write permission, not
    // on the file's.
    for (const std::string& change :
         {"chmod 600 " + item, "echo changed >> " + item, "rm -f " + item, "mv " + item + " " + item + "2",
          "touch " + (copy / "folder" / "new").string(), "chmod 777 " + (copy / "folder").string()})
        EXPECT_FALSE(asAttacker(change)) << change;
    EXPECT_EQ(read(copy / "private.txt"), "only mine");

    // The next snapshot shares the unchanged file: one inode that nobody but root can change.
    const auto second = run({}, &error);
    ASSERT_TRUE(second) << error.description();
    // The two are private.txt and tool; the folder is not counted.
    EXPECT_EQ(second->filesLinked, 2);
    EXPECT_FALSE(asAttacker("echo changed >> " + (second->snapshot.path / "Data/private.txt").string()));
}

TEST_F(Attack, AnOlderSnapshotsWritableFileIsCopiedNotShared) {
    write(source() / "a.txt", "alpha");
    ASSERT_TRUE(store().prepare({"HOST", "Computer", {}}));
    giveToAttacker(source());
    kl::Error error;
    const auto first = run({}, &error);
    ASSERT_TRUE(first) << error.description();
    // As snapshots were made before: the user's own file, writable by them.
    const fs::path old = first->snapshot.path / "Data/a.txt";
    // Mode and owner are set by hand to recreate such a file in a snapshot that the current engine
    // made.
    ASSERT_EQ(::chmod(old.c_str(), 0644), 0);
    ASSERT_EQ(::chown(old.c_str(), kAttacker, kAttacker), 0);
    const auto second = run({}, &error);
    ASSERT_TRUE(second) << error.description();
    // The source is unchanged, so a.txt would normally be linked, as in the test above. Sharing it
    // here would put an inode the user can write to into the new snapshot.
    EXPECT_EQ(second->filesLinked, 0);
    const fs::path copy = second->snapshot.path / "Data/a.txt";
    struct stat info {};
    ASSERT_EQ(::lstat(copy.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 0222, 0u);
    // The append has to succeed: only then does the next check prove that the two snapshots hold
    // separate files.
    EXPECT_TRUE(asAttacker("echo changed >> " + old.string())) << "the old one is the user's as before";
    EXPECT_EQ(read(copy), "alpha");
}

// The daemon's status in the world: its folder and file swapped for links before the daemon starts.
class StatusAttack : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the attacks need the daemon to run as root";
        // A sibling of the world's root, so handing over the world does not touch it. It stays
        // empty when the test is skipped, which TearDown checks.
        outside = world.root().string() + "-outside";
        fs::create_directories(outside);
        ::chmod(outside.c_str(), 0755);
        kl::world::NewDisk backups;
        backups.volumes.push_back(kl::world::NewVolume{"Backups", "Plank Journaled"});
        world.addDisk(backups);
        kl::Error error;
        auto destination = kl::BackupDestination::initNewDestinationWithMountPoint(
            kl::URL::fileURL((world->volumesDirectory() / "Backups").string(), true), configuration, &error);
        ASSERT_TRUE(destination) << error.description();
        ASSERT_TRUE(configuration.addDestination(*destination, &error)) << error.description();
        id = destination->destinationID();
        // Clears the name so that the user can put something of their own there. The handover
        // comes last, so it covers everything the setup created.
        fs::remove_all(world.root() / "daemon");
        giveToAttacker(world.root());
    }
    void TearDown() override {
        std::error_code ignored;
        if (!outside.empty())
            fs::remove_all(outside, ignored);
    }

    // Declared before the configuration, so the world is constructed first and destroyed last.
    kl::test::TestWorld world;
    kl::KLConfiguration configuration;
    fs::path outside;
    std::string id;
};

TEST_F(StatusAttack, ADaemonFolderThatIsALinkIsNotWrittenThrough) {
    ASSERT_TRUE(asAttacker("ln -s " + outside.string() + " " + (world.root() / "daemon").string()));
    kl::daemon::BackupDaemon daemon({world.shared(), world.root() / "no-power-supply"});
    kl::Error error;
    EXPECT_FALSE(daemon.start(&error));
    // The text ties the failure to the step that opens the status folder, so a daemon that fails
    // to start for some other reason does not pass.
    EXPECT_THAT(error.localizedDescription(), ::testing::HasSubstr("status folder"));
    EXPECT_TRUE(fs::is_empty(outside)) << "root wrote its status outside the world";
}

TEST_F(StatusAttack, AStatusFileThatIsALinkIsNotReadThrough) {
    // Root's own status of another world, 0600: what a link in place of the user's status would reveal.
    const auto secret = kl::PropertyList::write(
        kl::Value(
            kl::Dictionary{{"Destinations", kl::Dictionary{{id, kl::Dictionary{{"Leaked", "TOP SECRET"}}}}}}),
        kl::PropertyListFormat::Binary);
    ASSERT_TRUE(secret);
    // The planted status is filed under the id of the configured destination. Had the daemon
    // loaded it, entry(id) would show the "Leaked" value.
    write(outside / "status.plist", std::string(secret->begin(), secret->end()), 0600);
    const std::string rootsFile = read(outside / "status.plist");
    // Here the folder is a real one and only the file in it is a link, so the daemon is expected
    // to start, unlike in the test above.
    ASSERT_TRUE(asAttacker("mkdir " + (world.root() / "daemon").string() + " && ln -s " +
                           (outside / "status.plist").string() + " " +
                           (world.root() / "daemon" / "status.plist").string()));
    auto daemon = kl::test::startedDaemon(world);
    ASSERT_TRUE(daemon);
    daemon->stop();
    EXPECT_TRUE(daemon->status().entry(id).value("Leaked").isNull()) << "root's file was read";
    EXPECT_EQ(read(world.root() / "daemon" / "status.plist").find("TOP SECRET"), std::string::npos);
    EXPECT_EQ(read(outside / "status.plist"), rootsFile);
    // is_symlink looks at the name itself. Together with the unchanged root's file, this shows
    // that the link gave way to a file of its own.
    EXPECT_FALSE(fs::is_symlink(world.root() / "daemon" / "status.plist")) << "replaced, not followed";
}

TEST_F(StatusAttack, ALogThatIsALinkIsNotWrittenThrough) {
    write(outside / "victim.txt", "root's own file");
    // ln -s does not replace an existing file, so the log has to go first.
    fs::remove(world->logFilePath());
    ASSERT_TRUE(
        asAttacker("ln -s " + (outside / "victim.txt").string() + " " + world->logFilePath().string()));
    std::string problem;
    EXPECT_FALSE(kl::log::openLogFile(world->logFilePath(), &problem));
    EXPECT_FALSE(problem.empty());
    // Logged after the refusal, because a refused file must not remain the target of later
    // messages either.
    KL_LOG_MESSAGE(0, "StoreAttackTests", "a line that must not reach root's file");
    EXPECT_EQ(read(outside / "victim.txt"), "root's own file");

    // A plain file of the world's is appended to.
    fs::remove(world->logFilePath());
    // The remove above takes away the link and not its target, so the log is now created afresh in
    // the world.
    ASSERT_TRUE(kl::log::openLogFile(world->logFilePath(), &problem)) << problem;
    KL_LOG_MESSAGE(0, "StoreAttackTests", "a line for the world's log");
    kl::log::openLogFile({});
    EXPECT_THAT(read(world->logFilePath()), ::testing::HasSubstr("a line for the world's log"));
}

} // namespace
