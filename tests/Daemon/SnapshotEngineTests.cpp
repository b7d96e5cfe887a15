/*
 * Runs the snapshot engine against real folder trees in the temp folder and checks what lands on
 * disk, along with the manifest, the verifier and the store's bookkeeping. A Trees object builds a
 * source and a prepared store; its request() and run(), or an engine made by hand, take a snapshot
 * that the cases then read back through contents(), inode() and the manifest. State passes between
 * runs through the disk, so a second run on the same Trees finds the first snapshot to link to.
 * Failures are provoked through a cancel flag, a flush object that returns EIO, a quota and a
 * small mounted disk. A store has to be prepared before a run, and again after a disk is mounted
 * over its folder.
 */
#include "Daemon/BackupError.h"
#include "Daemon/SnapshotEngine.h"
#include "Daemon/SnapshotManifest.h"
#include "Daemon/SnapshotVerifier.h"
#include "tests/Daemon/DaemonTesting.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using kl::daemon::BackupErrorCode;
using kl::daemon::SnapshotEngine;
using kl::daemon::SnapshotRequest;
using kl::daemon::SnapshotSource;
using kl::daemon::SnapshotStore;
using kl::test::read;

// A source tree and a destination in a temporary folder.
class Trees {
public:
    Trees() {
        // The process id keeps parallel test processes apart and the counter keeps apart the trees
        // of one process, so no two live objects share a root.
        static std::atomic<int> counter{0};
        root = fs::temp_directory_path() /
               ("kl-snap-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        // A process id can come round again, so a folder left by an earlier process is cleared
        // before the new tree is built.
        fs::remove_all(root);
        fs::create_directories(source());
        fs::create_directories(destination());
        // The store must be prepared here, since the cases run engines on it at once and count
        // Info.plist as its normal content.
        store().prepare(SnapshotStore::Info{"HOST-UUID", "Computer", {}});
    }
    ~Trees() {
        // The error_code overloads keep the file system calls from throwing out of the destructor.
        // The walk yields a folder before it descends into it, so adding the owner's rights at
        // that moment is early enough to open it. Links are passed over because changing
        // permissions through them would reach their targets.
        std::error_code ignored;
        // Read-only folders of the cases must not stop the cleanup.
        for (auto it = fs::recursive_directory_iterator(root, ignored);
             it != fs::recursive_directory_iterator(); it.increment(ignored))
            if (it->is_directory(ignored) && !it->is_symlink(ignored))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        // Runs after the loop, because items cannot be removed from a folder that lacks write
        // permission.
        fs::remove_all(root, ignored);
    }
    fs::path source() const { return root / "volumes" / "Data"; }
    fs::path destination() const { return root / "volumes" / "Backups"; }
    // Built anew on each call from the path alone, so a case that calls it after a run asks a new
    // object and not the one the engine was given.
    SnapshotStore store() const { return SnapshotStore::atRoot(destination()); }

    // The fixed default time matters: writing a file again with contents of the same length leaves
    // both size and modification time as they were, which is what the consistency scan cases rest
    // on.
    void write(const std::string& path, const std::string& contents, int seconds = 1'700'000'000) const {
        const fs::path file = source() / path;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << contents;
        // Comes after the stream is closed, since writing would move the modification time again.
        setTime(path, seconds);
    }
    void setTime(const std::string& path, int seconds) const {
        // First the access time, then the modification time. The odd nanoseconds in the second
        // show whether a copy keeps the part below a second; a copy rounded to seconds would read
        // 0 there.
        const timespec times[2] = {{seconds, 0}, {seconds, 123456789}};
        ::utimensat(AT_FDCWD, (source() / path).c_str(), times, AT_SYMLINK_NOFOLLOW);
    }

    // The label "Data" becomes the folder under the snapshot where the copy of the source lies, so
    // the checks look below "Data" and manifest paths begin with "Data/".
    SnapshotRequest request(std::vector<fs::path> exclusions = {}) const {
        SnapshotRequest request;
        request.sources.push_back(SnapshotSource{"Data", source(), std::move(exclusions)});
        return request;
    }

    std::optional<kl::daemon::SnapshotResult>
    run(const SnapshotRequest& request, kl::Error* error = nullptr,
        const SnapshotEngine::ProgressHandler& progress = {}) const {
        // Stays false for the whole run. Cases that cancel, or that need their own flush object or
        // store, call the engine directly.
        std::atomic<bool> cancelled{false};
        SnapshotEngine engine(store());
        return engine.run(request, cancelled, progress, error);
    }

    // Relative paths of everything in a snapshot's copy of the source, folders with a trailing "/".
    static std::set<std::string> contents(const fs::path& snapshot) {
        std::set<std::string> paths;
        // Without a "Data" folder the result is an empty set, the same as for an empty one, so the
        // cases do not depend on which of the two an empty source leaves.
        const fs::path base = snapshot / "Data";
        if (!fs::exists(base))
            return paths;
        for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator();
             ++it) {
            std::string relative = it->path().lexically_relative(base).string();
            // is_directory follows links, so a link to a folder needs the second test to be listed
            // without the slash. That is how "out" and a wrongly copied folder "out/" are told
            // apart.
            if (it->is_directory() && !it->is_symlink())
                relative += "/";
            paths.insert(relative);
        }
        return paths;
    }

    fs::path root;
};

// Uses lstat so that a link reports its own inode and not its target's. Two paths on one file
// system with the same inode are hard links to one file, which is how the cases tell sharing from
// copying.
ino_t inode(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_ino;
}

// First snapshots: what ends up in the snapshot for a given tree and exclusions.
struct FirstSnapshotCase {
    std::string name;
    std::function<void(const Trees&)> build;
    std::vector<std::string> excluded; // relative to the source
    std::set<std::string> expected;
    // googletest finds this by argument-dependent lookup and prints the case's name instead of a
    // dump of its bytes.
    friend void PrintTo(const FirstSnapshotCase& row, std::ostream* out) { *out << row.name; }
};

class FirstSnapshot : public ::testing::TestWithParam<FirstSnapshotCase> {};

TEST_P(FirstSnapshot, HoldsTheTreeMinusTheExclusions) {
    const auto& row = GetParam();
    Trees trees;
    row.build(trees);
    std::vector<fs::path> exclusions;
    // Exclusions reach the engine as full paths below the source. A trailing slash in a row
    // survives the join, so "Caches/" is passed on with it and must still match the folder.
    for (const auto& path : row.excluded)
        exclusions.push_back(trees.source() / path);
    kl::Error error;
    const auto result = trees.run(trees.request(exclusions), &error);
    ASSERT_TRUE(result) << error.description();
    // Compares whole sets, so an item too many fails as surely as one missing.
    EXPECT_EQ(Trees::contents(result->snapshot.path), row.expected);
    EXPECT_EQ(trees.store().snapshots().size(), 1u);
    // The manifest lies beside the "Data" folder and not in it, so contents() does not list it.
    EXPECT_TRUE(fs::exists(result->snapshot.path / kl::daemon::SnapshotManifest::kFileName));
}

// Each row builds its tree, names its exclusions and lists what must remain. The last argument
// turns the row's name into the test's name, so names must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Trees, FirstSnapshot,
    ::testing::Values(
        FirstSnapshotCase{"EmptySource", [](const Trees&) {}, {}, {}},
        FirstSnapshotCase{"NestedFoldersAndFiles",
                          [](const Trees& t) {
                              t.write("a.txt", "alpha");
                              t.write("Users/alex/notes.md", "notes");
                              // A folder without files has to appear too, so a copy that made
                              // folders only on the way to a file would fail here.
                              fs::create_directories(t.source() / "Users/empty");
                          },
                          {},
                          {"a.txt", "Users/", "Users/alex/", "Users/alex/notes.md", "Users/empty/"}},
        FirstSnapshotCase{"ExcludedFileAndFolderAreLeftOut",
                          [](const Trees& t) {
                              t.write("keep.txt", "k");
                              t.write("skip.txt", "s");
                              t.write("Caches/big.bin", "0123456789");
                              t.write("Caches2/kept.bin", "a sibling whose name starts alike");
                          },
                          {"skip.txt", "Caches/"},
                          {"keep.txt", "Caches2/", "Caches2/kept.bin"}},
        FirstSnapshotCase{"SymlinksAreKeptAsLinksNeverFollowed",
                          [](const Trees& t) {
                              t.write("real.txt", "r");
                              // Lies next to the source's parent folders, not in the source. If
                              // the engine followed the link, the copy would hold a folder "out/"
                              // where the row expects the plain entry "out".
                              fs::create_directories(t.root / "outside");
                              std::ofstream(t.root / "outside" / "secret.txt") << "outside the source";
                              fs::create_symlink(t.root / "outside", t.source() / "out");
                              fs::create_symlink("real.txt", t.source() / "inside");
                          },
                          {},
                          {"real.txt", "out", "inside"}},
        FirstSnapshotCase{"SpecialFilesAreSkipped",
                          [](const Trees& t) {
                              // Opening a FIFO for reading normally blocks until a writer comes,
                              // so an engine that treated the pipe as a file could hang here.
                              t.write("file", "f");
                              ::mkfifo((t.source() / "pipe").c_str(), 0600);
                          },
                          {},
                          {"file"}},
        FirstSnapshotCase{"TheWholeSourceExcluded", [](const Trees& t) { t.write("a", "a"); }, {""}, {}}),
    [](const auto& info) { return info.param.name; });

TEST(SnapshotEngine, KeepsReadModesTimesAndLinkTargets) {
    Trees trees;
    // The file is written before its folder becomes read-only, since an ordinary user could not
    // create it afterwards.
    trees.write("private/mode.txt", "m", 1'600'000'000);
    fs::permissions(trees.source() / "private/mode.txt", fs::perms(0640));
    fs::permissions(trees.source() / "private", fs::perms(0500)); // read-only folder: its items still copied
    // The target does not exist. The link's text must be carried over as it stands, neither
    // resolved nor made absolute.
    fs::create_symlink("../elsewhere", trees.source() / "link");
    const auto result = trees.run(trees.request());
    ASSERT_TRUE(result);
    const fs::path copy = result->snapshot.path / "Data";
    struct stat file {
    }, folder{};
    ASSERT_EQ(::lstat((copy / "private/mode.txt").c_str(), &file), 0);
    ASSERT_EQ(::lstat((copy / "private").c_str(), &folder), 0);
    // The mask drops the file type bits. The source has 0640 and the copy loses the write bits:
    // 0640 without 0222 is 0440. The folder's 0500 has no write bit to lose.
    EXPECT_EQ(file.st_mode & 07777, 0440u) << "read as it was, never written";
    EXPECT_EQ(folder.st_mode & 07777, 0500u);
    // Seconds and nanoseconds are checked apart, against the values setTime() gave the source.
    EXPECT_EQ(file.st_mtim.tv_sec, 1'600'000'000);
    EXPECT_EQ(file.st_mtim.tv_nsec, 123456789);
    EXPECT_EQ(fs::read_symlink(copy / "link"), "../elsewhere");
    EXPECT_EQ(read(copy / "private/mode.txt"), "m");
}

// Second snapshots: what is shared with the first by hard link and what is copied again.
struct IncrementalCase {
    std::string name;
    std::function<void(const Trees&)> change;
    bool forceConsistencyScan = false;
    // The size of this set is also the expected count of linked files, so a row must list each
    // file that is shared and not just a sample.
    std::set<std::string> shared; // same inode as in the first snapshot
    std::set<std::string> copied; // a new inode
    friend void PrintTo(const IncrementalCase& row, std::ostream* out) { *out << row.name; }
};

class SecondSnapshot : public ::testing::TestWithParam<IncrementalCase> {};

TEST_P(SecondSnapshot, SharesWhatIsUnchanged) {
    const auto& row = GetParam();
    Trees trees;
    // The common start for the rows. Each row splits these three files between shared and copied.
    trees.write("same.txt", "unchanged");
    trees.write("edited.txt", "before");
    trees.write("deep/also.txt", "deep and unchanged");
    // Has to run before the row's change, because it is the state the second run is compared with.
    const auto first = trees.run(trees.request());
    ASSERT_TRUE(first);
    row.change(trees);
    SnapshotRequest request = trees.request();
    request.forceConsistencyScan = row.forceConsistencyScan;
    request.date = first->snapshot.date; // the same second: the name must still be new
    kl::Error error;
    const auto second = trees.run(request, &error);
    ASSERT_TRUE(second) << error.description();
    // Names are dates written from year to second, so comparing them as strings puts them in order
    // of time. Given the same second, the engine must still pick a name that sorts later.
    EXPECT_GT(second->snapshot.name, first->snapshot.name);
    for (const auto& path : row.shared)
        EXPECT_EQ(inode(first->snapshot.path / "Data" / path), inode(second->snapshot.path / "Data" / path))
            << path << " is shared";
    // A new inode alone would also fit a bad copy, so the bytes are compared with the source as
    // well.
    for (const auto& path : row.copied) {
        EXPECT_NE(inode(first->snapshot.path / "Data" / path), inode(second->snapshot.path / "Data" / path))
            << path << " is copied";
        EXPECT_EQ(read(second->snapshot.path / "Data" / path), read(trees.source() / path)) << path;
    }
    // Catches links that the row does not list, which the loops above would miss.
    EXPECT_EQ(second->filesLinked, static_cast<int64_t>(row.shared.size()));
    // A shared file is one inode in both snapshots, so writing into it in place would change the
    // older one too.
    EXPECT_EQ(read(first->snapshot.path / "Data/edited.txt"), "before") << "the first snapshot is untouched";
}

// "before", "after!" and "BEFORE" are each six bytes, so the size never gives an edit away. The
// edited row moves the time by 100 seconds and is copied. The "BEFORE" rows keep the default time,
// so the file is linked and the snapshot keeps the old bytes unless the scan is forced. A changed
// time or mode alone is enough for a new copy.
INSTANTIATE_TEST_SUITE_P(
    Changes, SecondSnapshot,
    ::testing::Values(
        IncrementalCase{
            "NothingChanged", [](const Trees&) {}, false, {"same.txt", "edited.txt", "deep/also.txt"}, {}},
        IncrementalCase{"AnEditedFileIsCopied",
                        [](const Trees& t) { t.write("edited.txt", "after!", 1'700'000'100); },
                        false,
                        {"same.txt", "deep/also.txt"},
                        {"edited.txt"}},
        IncrementalCase{"ATouchedFileIsCopied",
                        [](const Trees& t) { t.setTime("same.txt", 1'700'000'500); },
                        false,
                        {"edited.txt", "deep/also.txt"},
                        {"same.txt"}},
        // Same size and time, other bytes: only a consistency scan notices.
        IncrementalCase{"SameSizeAndTimeIsTrusted",
                        [](const Trees& t) { t.write("edited.txt", "BEFORE"); },
                        false,
                        {"same.txt", "edited.txt", "deep/also.txt"},
                        {}},
        IncrementalCase{"AConsistencyScanComparesContents",
                        [](const Trees& t) { t.write("edited.txt", "BEFORE"); },
                        true,
                        {"same.txt", "deep/also.txt"},
                        {"edited.txt"}},
        IncrementalCase{"AModeChangeIsCopied",
                        [](const Trees& t) { fs::permissions(t.source() / "same.txt", fs::perms(0600)); },
                        false,
                        {"edited.txt", "deep/also.txt"},
                        {"same.txt"}}),
    [](const auto& info) { return info.param.name; });

TEST(SnapshotEngine, ANewChainSharesNothing) {
    Trees trees;
    trees.write("a.txt", "a");
    const auto first = trees.run(trees.request());
    ASSERT_TRUE(first);
    auto request = trees.request();
    // The file is unchanged and would otherwise be linked, so both the zero count and the new
    // inode come from this flag.
    request.linkToPrevious = false;
    const auto second = trees.run(request);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->filesLinked, 0);
    EXPECT_NE(inode(first->snapshot.path / "Data/a.txt"), inode(second->snapshot.path / "Data/a.txt"));
}

TEST(SnapshotEngine, ACancelledAttemptLeavesNothingBehind) {
    Trees trees;
    // Gives the engine 500,000 bytes in 50 files, so that work is still ahead when the first
    // copying report arrives.
    for (int index = 0; index < 50; ++index)
        trees.write("file" + std::to_string(index), std::string(10'000, 'x'));
    std::atomic<bool> cancelled{false};
    SnapshotEngine engine(trees.store());
    bool copying = false;
    kl::Error error;
    const auto result = engine.run(
        trees.request(), cancelled,
        [&](const kl::daemon::SnapshotProgress& progress) {
            // Cancels from within the run, at a moment known to lie in the copying step. The
            // engine reads the same atomic that the handler sets, so no second thread or timing is
            // needed.
            if (progress.step == kl::daemon::SnapshotProgress::Step::Copying) {
                copying = true;
                cancelled = true;
            }
        },
        &error);
    EXPECT_FALSE(result);
    // Without this the case could pass on a run that failed before it copied anything.
    EXPECT_TRUE(copying);
    EXPECT_TRUE(error.is(kl::daemon::kBackupErrorDomain, BackupErrorCode::Cancelled)) << error.description();
    EXPECT_TRUE(trees.store().snapshots().empty());
    std::vector<std::string> left;
    // Lists the folder itself, since a half-made folder under another name might not count among
    // snapshots().
    for (const auto& item : fs::directory_iterator(trees.store().directory()))
        left.push_back(item.path().filename().string());
    EXPECT_THAT(left, ::testing::ElementsAre("Info.plist")) << "no partial snapshot";
}

TEST(SnapshotEngine, InterruptedLeftoversAreDiscardedNextTime) {
    Trees trees;
    trees.write("a", "a");
    // One leftover has a folder inside and the other is empty. Both lie where the engine makes its
    // snapshots and start with a dot.
    fs::create_directories(trees.store().directory() / ".inprogress-2026-01-01-000000" / "Data");
    fs::create_directories(trees.store().directory() / ".deleting-2025-01-01-000000");
    ASSERT_TRUE(trees.run(trees.request()));
    std::set<std::string> left;
    for (const auto& item : fs::directory_iterator(trees.store().directory()))
        left.insert(item.path().filename().string());
    // Info.plist and the new snapshot. The loop below makes sure neither of the two is a leftover.
    EXPECT_EQ(left.size(), 2u);
    EXPECT_EQ(left.count("Info.plist"), 1u);
    for (const auto& name : left)
        EXPECT_FALSE(name.starts_with(".")) << name;
}

TEST(SnapshotEngine, TheQuotaDeletesTheOldestButNeverTheNewest) {
    Trees trees;
    SnapshotRequest request = trees.request();
    // Room for two rounds of 10,000 bytes but not for three: 20,000 fits, 30,000 does not, and
    // deleting the oldest brings it back to 20,000 plus the manifests.
    request.quotaBytes = 25'000;
    std::vector<std::string> names;
    for (int round = 0; round < 3; ++round) {
        // Letter and time both change with the round, so the file is copied anew each time. If it
        // were linked, the three snapshots would share 10,000 bytes and the quota would not be
        // reached.
        trees.write("round.bin", std::string(10'000, static_cast<char>('a' + round)), 1'700'000'000 + round);
        // One minute apart, so the names follow the rounds and the oldest is known.
        request.date = kl::Date::fromTimeIntervalSince1970(1'700'000'000 + round * 60);
        kl::Error error;
        const auto result = trees.run(request, &error);
        ASSERT_TRUE(result) << error.description();
        names.push_back(result->snapshot.name);
        if (round == 2) {
            EXPECT_EQ(result->thinned, std::vector<std::string>{names[0]});
        }
    }
    const auto left = trees.store().snapshots();
    ASSERT_EQ(left.size(), 2u);
    // The store lists its snapshots oldest first.
    EXPECT_EQ(left[0].name, names[1]);
    EXPECT_EQ(left[1].name, names[2]);

    // Beyond the quota even with only the newest left: refused before anything is deleted.
    trees.write("huge.bin", std::string(50'000, 'h'));
    kl::Error error;
    EXPECT_FALSE(trees.run(request, &error));
    EXPECT_TRUE(error.is(kl::daemon::kBackupErrorDomain, BackupErrorCode::NotEnoughSpace))
        << error.description();
    // The whole list is compared with the one taken before the refused run, so an older snapshot
    // deleted on the way to the refusal would show.
    EXPECT_EQ(trees.store().snapshots(), left);
}

TEST(SnapshotEngine, AMissingSourceIsAnError) {
    Trees trees;
    SnapshotRequest request;
    // The path is not created, and it lies outside the folders that the Trees constructor makes.
    request.sources.push_back(SnapshotSource{"Gone", trees.root / "volumes" / "Gone", {}});
    kl::Error error;
    EXPECT_FALSE(trees.run(request, &error));
    EXPECT_TRUE(error.is(kl::daemon::kBackupErrorDomain, BackupErrorCode::SourceUnreadable))
        << error.description();
    EXPECT_TRUE(trees.store().snapshots().empty());
}

TEST(SnapshotEngine, TheBackupsInsideASourceAreNotBackedUp) {
    Trees trees;
    trees.write("a.txt", "a");
    // The store lies in the very folder being backed up, and the request excludes nothing, so the
    // engine has to leave it out unasked.
    const SnapshotStore inside = SnapshotStore::atRoot(trees.source());
    ASSERT_TRUE(inside.prepare(SnapshotStore::Info{"HOST-UUID", "Computer", {}}));
    std::atomic<bool> cancelled{false};
    SnapshotEngine engine(inside);
    const auto first = engine.run(trees.request(), cancelled, {});
    ASSERT_TRUE(first);
    // The second run is the telling one: by then a finished snapshot lies inside the source and
    // would be copied into the next, growing with each backup.
    const auto second = engine.run(trees.request(), cancelled, {});
    ASSERT_TRUE(second);
    // Not even an empty folder of the store may appear.
    EXPECT_EQ(Trees::contents(second->snapshot.path), (std::set<std::string>{"a.txt"}));
}

// Records what the engine flushes, and fails one kind of flush.
class RecordingFlush : public kl::daemon::SnapshotFlush {
public:
    enum class Failing { Nothing, AFile, AFolder, TheFileSystem, TheStoreAfterTheName };
    // Reads the store folder's inode at once, so that folder must exist before this object is
    // made.
    RecordingFlush(Failing failing, const fs::path& store)
        : _failing(failing)
        , _store(inode(store)) {}

    int flushFile(int fd) override {
        // Recorded before the result is chosen, so a failed flush is in the set too.
        files.insert(inodeOf(fd));
        return _failing == Failing::AFile ? EIO : 0;
    }
    int flushFolder(int fd) override {
        const ino_t folder = inodeOf(fd);
        folders.insert(folder);
        // The kind of folder picks the value to compare with, so each setting fails one kind only.
        // With AFolder, a flush of the store itself succeeds and one of any other folder fails;
        // with TheStoreAfterTheName it is the other way round.
        if (_failing == (folder == _store ? Failing::TheStoreAfterTheName : Failing::AFolder))
            return EIO;
        return 0;
    }
    int flushFileSystem(int fd) override {
        ++fileSystems;
        (void)fd;
        return _failing == Failing::TheFileSystem ? EIO : 0;
    }

    std::set<ino_t> files, folders;
    int fileSystems = 0;

private:
    static ino_t inodeOf(int fd) {
        struct stat info {};
        ::fstat(fd, &info);
        return info.st_ino;
    }
    Failing _failing;
    ino_t _store;
};

TEST(SnapshotEngine, EveryItemIsFlushedBeforeTheSnapshotIsNamed) {
    Trees trees;
    trees.write("a.txt", "alpha");
    trees.write("deep/er/b.txt", "bravo");
    fs::create_symlink("a.txt", trees.source() / "deep" / "link");
    std::atomic<bool> cancelled{false};
    // The first round copies both files, the second finds them unchanged and links them. The
    // folders are made anew each time, so both rounds must flush them.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "copied" : "shared by hard link");
        // A new recorder for each round, so that flushes of the first cannot satisfy the checks of
        // the second. The case keeps its own share of it to read the sets after the run.
        const auto flush =
            std::make_shared<RecordingFlush>(RecordingFlush::Failing::Nothing, trees.store().directory());
        SnapshotEngine engine(trees.store(), flush);
        kl::Error error;
        const auto result = engine.run(trees.request(), cancelled, {}, &error);
        ASSERT_TRUE(result) << error.description();
        // Two files, a.txt and b.txt; the symbolic link is not counted.
        EXPECT_EQ(result->filesLinked, round == 0 ? 0 : 2);
        EXPECT_TRUE(flush->folders.contains(inode(trees.store().directory()))) << "the store, after the name";
        // The walk below starts with the items inside the snapshot, so its top folder is checked
        // here.
        EXPECT_TRUE(flush->folders.contains(inode(result->snapshot.path)));
        for (auto it = fs::recursive_directory_iterator(result->snapshot.path);
             it != fs::recursive_directory_iterator(); ++it) {
            // Files are checked in the first round only: those of the second are the same inodes,
            // whose flush was already demanded when they were copied. The manifest is left out of
            // the file check.
            if (it->is_directory() && !it->is_symlink()) {
                EXPECT_TRUE(flush->folders.contains(inode(it->path()))) << it->path();
            } else if (round == 0 && it->is_regular_file() && !it->is_symlink() &&
                       it->path().filename() != kl::daemon::SnapshotManifest::kFileName) {
                EXPECT_TRUE(flush->files.contains(inode(it->path()))) << it->path();
            }
        }
    }
}

// A failed flush is a failed backup: nothing gets a snapshot's name, nothing is left behind.
struct FlushFailureCase {
    std::string name;
    RecordingFlush::Failing failing;
    int files; // many are flushed with the file system at once
};

class FailedFlush : public ::testing::TestWithParam<FlushFailureCase> {};

// In each row one kind of flush returns EIO, and the run must report WriteFailed whichever it was.
TEST_P(FailedFlush, IsAFailedBackup) {
    const auto& row = GetParam();
    Trees trees;
    for (int index = 0; index < row.files; ++index)
        trees.write("folder/file" + std::to_string(index), "contents");
    std::atomic<bool> cancelled{false};
    SnapshotEngine engine(trees.store(),
                          std::make_shared<RecordingFlush>(row.failing, trees.store().directory()));
    kl::Error error;
    EXPECT_FALSE(engine.run(trees.request(), cancelled, {}, &error));
    EXPECT_TRUE(error.is(kl::daemon::kBackupErrorDomain, BackupErrorCode::WriteFailed))
        << error.description();
    // In the last row the flush that fails is the store folder's own, so a snapshot that already
    // has its name by then must be taken away again.
    EXPECT_TRUE(trees.store().snapshots().empty());
    std::vector<std::string> left;
    for (const auto& item : fs::directory_iterator(trees.store().directory()))
        left.push_back(item.path().filename().string());
    EXPECT_THAT(left, ::testing::ElementsAre("Info.plist"));
}

// The rows with 3 files rely on single flushes. The file system row needs 80, enough for the
// engine to flush the whole file system instead; if it did not, nothing would fail and the row
// would not pass.
INSTANTIATE_TEST_SUITE_P(
    Flushes, FailedFlush,
    ::testing::Values(FlushFailureCase{"AFile", RecordingFlush::Failing::AFile, 3},
                      FlushFailureCase{"AFolder", RecordingFlush::Failing::AFolder, 3},
                      FlushFailureCase{"TheFileSystem", RecordingFlush::Failing::TheFileSystem, 80},
                      FlushFailureCase{"TheStoreAfterTheName", RecordingFlush::Failing::TheStoreAfterTheName,
                                       3}),
    [](const auto& info) { return info.param.name; });

// A small file system of its own for the store (tmpfs, mounted as root), so that the disk really fills.
class SmallDisk {
public:
    SmallDisk(const fs::path& where, const std::string& options)
        : _where(where) {
        // A mount point has to exist, and this does nothing if it already does.
        fs::create_directories(where);
        // Without root the command is not even tried. A refused mount likewise leaves this false,
        // and the cases then skip instead of filling the real disk.
        mounted =
            ::geteuid() == 0 &&
            std::system(
                ("mount -t tmpfs -o " + options + " tmpfs " + where.string() + " 2>/dev/null").c_str()) == 0;
    }
    ~SmallDisk() {
        // Unmounts only what this object mounted.
        if (mounted)
            std::system(("umount " + _where.string()).c_str());
    }
    bool mounted = false;

private:
    fs::path _where;
};

// Writes in blocks of 1 MiB and shortens the last: 2.5 MiB become 1, 1 and 0.5. The loop also ends
// when the stream fails, so a disk that is already full does not keep it going.
void fill(const fs::path& file, int64_t bytes) {
    std::ofstream out(file, std::ios::binary);
    const std::string block(1 << 20, 'f');
    for (int64_t written = 0; written < bytes && out; written += static_cast<int64_t>(block.size()))
        out.write(block.data(),
                  static_cast<std::streamsize>(std::min<int64_t>(block.size(), bytes - written)));
}

// The disk fills during the copy (another writer): old snapshots go only when that leaves room for the rest.
struct FullDuringCopyCase {
    std::string name;
    int64_t filler; // written on the disk when the copy starts
    bool succeeds;
};

class FullDuringCopy : public ::testing::TestWithParam<FullDuringCopyCase> {};

// Two old snapshots of 4 MiB each and a new file of 5 MiB on a disk of 16 MiB. At the start about
// 8 MiB are free, so the shortage arises only once the filler is written.
TEST_P(FullDuringCopy, ThinsOnlyWhenThatMakesRoom) {
    const auto& row = GetParam();
    constexpr int64_t kMB = 1 << 20;
    Trees trees;
    // Declared after trees, so it is destroyed first and the disk is unmounted before the folders
    // are removed.
    SmallDisk disk(trees.destination(), "size=16m");
    if (!disk.mounted)
        GTEST_SKIP() << "mounting a small file system needs root";
    // The store that Trees prepared lies hidden under the mount; this one is on the small disk.
    ASSERT_TRUE(trees.store().prepare(SnapshotStore::Info{"HOST-UUID", "Computer", {}}));
    std::vector<std::string> old;
    for (int round = 0; round < 2; ++round) {
        // Leaves each old snapshot with a file of its own. With nothing shared between them,
        // deleting the oldest really frees its 4 MiB.
        fs::remove_all(trees.source());
        trees.write("old" + std::to_string(round) + ".bin",
                    std::string(4 * kMB, static_cast<char>('a' + round)));
        auto request = trees.request();
        request.date = kl::Date::fromTimeIntervalSince1970(1'700'000'000 + round * 60);
        const auto made = trees.run(request);
        ASSERT_TRUE(made);
        old.push_back(made->snapshot.name);
    }
    fs::remove_all(trees.source());
    trees.write("new.bin", std::string(5 * kMB, 'n'));
    std::atomic<bool> cancelled{false};
    SnapshotEngine engine(trees.store());
    bool filled = false;
    kl::Error error;
    const auto result = engine.run(
        trees.request(), cancelled,
        [&](const kl::daemon::SnapshotProgress& progress) {
            // The handler is called more than once, and the disk must be filled a single time.
            if (progress.step == kl::daemon::SnapshotProgress::Step::Copying && !filled) {
                filled = true;
                fill(trees.destination() / "filler.bin", row.filler);
            }
        },
        &error);
    // Shows that the filler was written during the copy; otherwise a success would prove nothing.
    ASSERT_TRUE(filled);
    std::vector<std::string> left;
    for (const auto& snapshot : trees.store().snapshots())
        left.push_back(snapshot.name);
    if (row.succeeds) {
        ASSERT_TRUE(result) << error.description();
        EXPECT_EQ(result->thinned, std::vector<std::string>{old[0]});
        // The newest of the old snapshots must stay, whatever room it would give.
        EXPECT_EQ(left, (std::vector<std::string>{old[1], result->snapshot.name}));
    } else {
        EXPECT_FALSE(result);
        EXPECT_TRUE(error.is(kl::daemon::kBackupErrorDomain, BackupErrorCode::NotEnoughSpace))
            << error.description();
        EXPECT_EQ(left, old) << "deleting would not have made room: nothing is deleted";
    }
}

// With a filler of 4 MiB, 4 are free for a file of 5; deleting the oldest gives 8, so the copy can
// finish. With 7 MiB only 1 is free, and deleting the oldest gives at most 5, less what the
// manifests and Info.plist take, so the file still does not fit.
INSTANTIATE_TEST_SUITE_P(Disks, FullDuringCopy,
                         ::testing::Values(FullDuringCopyCase{"RoomOnceTheOldestGoes", 4 << 20, true},
                                           FullDuringCopyCase{"NoRoomEvenWithOnlyTheNewest", 7 << 20, false}),
                         [](const auto& info) { return info.param.name; });

// A disk out of inodes refuses new folders and links: that is a full disk too, not a refused write.
TEST(SnapshotEngine, NoRoomForAFolderOrALinkIsAFullDisk) {
    for (const bool links : {false, true}) {
        SCOPED_TRACE(links ? "links" : "folders");
        Trees trees;
        // Each folder or link takes an inode, so 40 of them cannot fit into 24, while the 4 MiB of
        // space are hardly touched. The source lies on the ordinary disk and has no such limit.
        SmallDisk disk(trees.destination(), "size=4m,nr_inodes=24");
        if (!disk.mounted)
            GTEST_SKIP() << "mounting a small file system needs root";
        ASSERT_TRUE(trees.store().prepare(SnapshotStore::Info{"HOST-UUID", "Computer", {}}));
        for (int index = 0; index < 40; ++index) {
            const fs::path item = trees.source() / ("item" + std::to_string(index));
            if (links)
                fs::create_symlink("elsewhere", item);
            else
                fs::create_directories(item);
        }
        kl::Error error;
        // Must be told as lack of space, since running out of inodes is reported by the system as
        // a full disk too.
        EXPECT_FALSE(trees.run(trees.request(), &error));
        EXPECT_TRUE(error.is(kl::daemon::kBackupErrorDomain, BackupErrorCode::NotEnoughSpace))
            << error.description();
        std::vector<std::string> left;
        for (const auto& item : fs::directory_iterator(trees.store().directory()))
            left.push_back(item.path().filename().string());
        // Cleaning up has to work although no inode is left to create anything with.
        EXPECT_THAT(left, ::testing::ElementsAre("Info.plist"));
    }
}

TEST(SnapshotStore, NamesAreUTCDatesAndOthersAreIgnored) {
    // 1,766,071,800 seconds is 15:30:00 UTC on 18 December 2025. A name made in local time would
    // differ on machines in other zones.
    EXPECT_EQ(SnapshotStore::nameForDate(kl::Date::fromTimeIntervalSince1970(1'766'071'800)),
              "2025-12-18-153000");
    EXPECT_EQ(SnapshotStore::dateFromName("2025-12-18-153000")->timeIntervalSince1970(), 1'766'071'800);
    // A day that does not exist, a digit too few, a letter in the year and a wrong separator.
    // Parsing has to be strict, since the name decides what counts as a snapshot.
    for (const char* name :
         {"2025-02-31-000000", "2025-12-18-15300", "x025-12-18-153000", "2025-12-18T153000"})
        EXPECT_FALSE(SnapshotStore::dateFromName(name)) << name;
}

// Verification reads every file back against the manifest.
TEST(SnapshotVerifier, FindsMissingAndDamagedFilesOnce) {
    Trees trees;
    trees.write("a.txt", "alpha");
    trees.write("b.txt", "bravo");
    trees.write("c.txt", "charlie");
    const auto first = trees.run(trees.request());
    ASSERT_TRUE(first);
    const auto second = trees.run(trees.request());
    ASSERT_TRUE(second);
    std::atomic<bool> cancelled{false};
    auto sound = kl::daemon::SnapshotVerifier::verify(trees.store(), cancelled, {});
    ASSERT_TRUE(sound);
    EXPECT_TRUE(sound->sound()) << ::testing::PrintToString(sound->findings);
    // Three files in each of two snapshots. Files shared by hard link are counted once for each
    // snapshot that lists them.
    EXPECT_EQ(sound->filesChecked, 6);

    // b.txt is one file shared by both snapshots: damaged once, reported for each.
    {
        // Opened for reading and writing, which neither truncates nor replaces the file, so both
        // snapshots keep pointing at the damaged inode. The new text is as long as the old, so the
        // size cannot give it away.
        std::fstream file(second->snapshot.path / "Data/b.txt",
                          std::ios::in | std::ios::out | std::ios::binary);
        file << "BRAVO";
    }
    // Removes one of two links. The second snapshot still has its c.txt, so a single missing file
    // is expected.
    fs::remove(first->snapshot.path / "Data/c.txt");
    const auto damaged = kl::daemon::SnapshotVerifier::verify(trees.store(), cancelled, {});
    ASSERT_TRUE(damaged);
    // Three findings in whatever order: b.txt twice, c.txt once.
    EXPECT_THAT(damaged->findings,
                ::testing::UnorderedElementsAre(
                    ::testing::HasSubstr("b.txt"), ::testing::HasSubstr("b.txt"),
                    ::testing::AllOf(::testing::HasSubstr("c.txt"), ::testing::HasSubstr("missing"))));
}

TEST(SnapshotManifest, RoundTripsAndRefusesDamage) {
    kl::daemon::SnapshotManifest manifest;
    manifest.entries.push_back({"Data/a", 5, 1'700'000'000'123'456'789, {}});
    // Edge values: a path with a space and a character outside ASCII, an empty file, and a time
    // before 1970, which is negative.
    manifest.entries.push_back({"Data/ü b", 0, -1, {}});
    manifest.entries[0].digest.fill(0xAB);
    const auto bytes = manifest.encode();
    ASSERT_TRUE(bytes);
    const auto back = kl::daemon::SnapshotManifest::decode(*bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->entries, manifest.entries);
    // Half of the bytes must be refused with an error set, not read as a manifest with fewer
    // entries.
    auto cut = *bytes;
    cut.resize(cut.size() / 2);
    kl::Error error;
    EXPECT_FALSE(kl::daemon::SnapshotManifest::decode(cut, &error));
    EXPECT_FALSE(error.domain().empty());
}

// The streamed manifest reads as the whole one does, in both directions, with its size and order.
TEST(SnapshotManifest, AStreamedManifestReadsAsAWholeOne) {
    Trees trees;
    const fs::path folder = trees.root / "manifest";
    fs::create_directories(folder);
    // The manifest functions work relative to an open folder, so they are given this descriptor
    // and not a path.
    kl::daemon::FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY));
    std::vector<kl::daemon::ManifestEntry> entries;
    // Padding of 0 to 39 characters varies the length of the paths, and sizes and negative times
    // differ from entry to entry, so a mix-up between entries would show.
    for (int index = 0; index < 3000; ++index) // more than one buffer of each table
        entries.push_back(
            {"Data/folder/" + std::string(static_cast<size_t>(index % 40), 'x') + std::to_string(index),
             index * 7,
             -1 - index,
             {}});
    // The writer notes whether entries arrive in this order, and the check of the sorted flag
    // below depends on it.
    std::sort(entries.begin(), entries.end(), [](const auto& one, const auto& other) {
        return kl::daemon::comparePaths(one.path, other.path) < 0;
    });
    // Set after sorting so that neighbours differ. The cast wraps at 256, so entry 300 gets the
    // byte 44.
    for (size_t index = 0; index < entries.size(); ++index)
        entries[index].digest.fill(static_cast<uint8_t>(index));
    {
        kl::daemon::ManifestWriter writer;
        ASSERT_TRUE(writer.open(fd.get()));
        for (const auto& entry : entries)
            ASSERT_TRUE(writer.add(entry.path, entry.size, entry.modificationNanoseconds, entry.digest));
        // The three values are arbitrary and must come back as given. The scope ends here, so the
        // writer is gone before the file is read.
        ASSERT_TRUE(writer.finish(1234, 56, std::string("2026-12-18-153000")));
    }
    kl::Error error;
    const auto whole =
        kl::daemon::SnapshotManifest::read(folder / kl::daemon::SnapshotManifest::kFileName, &error);
    ASSERT_TRUE(whole) << error.description();
    EXPECT_EQ(whole->entries, entries);
    EXPECT_EQ(whole->snapshotBytes, 1234);
    EXPECT_EQ(whole->sharedBytes, 56);
    EXPECT_EQ(whole->previous, "2026-12-18-153000");
    EXPECT_TRUE(whole->sorted);
    // Read permission for everyone and write permission for nobody, like the files in a snapshot.
    EXPECT_EQ(fs::status(folder / kl::daemon::SnapshotManifest::kFileName).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    // And a whole one, as older daemons wrote it (unsorted, without a size), reads piece by piece.
    kl::daemon::SnapshotManifest old;
    // The same entries backwards, which is certainly not the sorted order.
    old.entries = {entries.rbegin(), entries.rend()};
    fs::remove(folder / kl::daemon::SnapshotManifest::kFileName);
    ASSERT_TRUE(old.writeAt(fd.get(), &error)) << error.description();
    // The first pass reads the file just written as a whole, the second replaces it with a
    // streamed one of the same entries.
    for (const bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "streamed" : "whole");
        if (streamed) {
            fs::remove(folder / kl::daemon::SnapshotManifest::kFileName);
            kl::daemon::ManifestWriter writer;
            ASSERT_TRUE(writer.open(fd.get()));
            for (const auto& entry : old.entries)
                ASSERT_TRUE(writer.add(entry.path, entry.size, entry.modificationNanoseconds, entry.digest));
            ASSERT_TRUE(writer.finish(0, 0, std::nullopt));
        }
        auto reader = kl::daemon::ManifestReader::openAt(fd.get(), &error);
        ASSERT_TRUE(reader) << error.description();
        // In the second pass nobody told the writer that the order was wrong, so the flag has to
        // come from the entries themselves.
        EXPECT_FALSE(reader->sorted());
        // A recorded size of 0 must stay distinct from no recorded size.
        EXPECT_EQ(reader->snapshotBytes(), streamed ? std::optional<int64_t>(0) : std::nullopt);
        EXPECT_EQ(reader->count(), old.entries.size());
        std::vector<kl::daemon::ManifestEntry> back;
        kl::daemon::ManifestEntry entry;
        // The loop ends at the last entry as well as at a fault, so damaged() has to be asked
        // afterwards to tell the two apart.
        while (reader->next(entry))
            back.push_back(entry);
        EXPECT_FALSE(reader->damaged());
        EXPECT_EQ(back, old.entries);
    }

    // A cut file is damaged, not a shorter list.
    const auto bytes = kl::daemon::readFileAt(fd.get(), kl::daemon::SnapshotManifest::kFileName, 1 << 30);
    ASSERT_TRUE(bytes);
    fs::remove(folder / kl::daemon::SnapshotManifest::kFileName);
    std::ofstream(folder / kl::daemon::SnapshotManifest::kFileName, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size() / 2));
    EXPECT_FALSE(kl::daemon::ManifestReader::openAt(fd.get(), &error));
}

// In plain byte order "." comes before "/", which would put "Data/a.txt" ahead of "Data/a/b" and
// split a folder's items from their neighbours. Here "/" ranks lowest, so what is in "a" comes
// first. "é" comes after "b" because its bytes must be compared as unsigned.
TEST(SnapshotManifest, PathsSortFolderByFolder) {
    const std::vector<std::string> sorted{"Data/a/b", "Data/a/c/d", "Data/a.txt",
                                          "Data/a0",  "Data/b",     "Data/é"};
    // Tries each pair in both directions and each path with itself, and wants exactly -1, 0 or 1.
    for (size_t one = 0; one < sorted.size(); ++one)
        for (size_t other = 0; other < sorted.size(); ++other)
            EXPECT_EQ(kl::daemon::comparePaths(sorted[one], sorted[other]),
                      one < other ? -1 : (one == other ? 0 : 1))
                << sorted[one] << " / " << sorted[other];
}

// What the store's files take, counted as a walk counts them: each file once.
int64_t walkedBytes(const fs::path& folder) {
    std::set<std::pair<dev_t, ino_t>> seen;
    int64_t total = 0;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        struct stat info {};
        // The insertion comes last, so only regular files enter the set, and it is true only the
        // first time an inode is met.
        if (::lstat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            seen.emplace(info.st_dev, info.st_ino).second)
            total += info.st_size;
    }
    return total;
}

// Rewrites a snapshot's manifest as older daemons wrote it: in walk order of its own, without the size.
void makeManifestOld(const fs::path& snapshot) {
    const fs::path path = snapshot / kl::daemon::SnapshotManifest::kFileName;
    auto manifest = kl::daemon::SnapshotManifest::read(path);
    ASSERT_TRUE(manifest);
    // An empty optional means that nothing was recorded, which makes the store walk the snapshot
    // for its size.
    manifest->snapshotBytes.reset();
    manifest->sharedBytes.reset();
    manifest->previous.reset();
    manifest->sorted = false;
    std::reverse(manifest->entries.begin(), manifest->entries.end());
    // Removing and creating a file needs write permission on the folder, not on the file.
    fs::permissions(snapshot, fs::perms::owner_all, fs::perm_options::add);
    fs::remove(path);
    ASSERT_TRUE(manifest->write(path));
}

// A snapshot records what it takes, and the store's usage is the sum without walking it; snapshots of older
// daemons are walked instead.
TEST(SnapshotStore, UsageFromTheManifestsIsTheWalks) {
    for (const bool old : {false, true}) {
        SCOPED_TRACE(old ? "the older snapshots without a recorded size" : "every size recorded");
        Trees trees;
        trees.write("same.txt", std::string(5000, 's'));
        trees.write("changes.txt", "one");
        trees.write("goes.txt", std::string(700, 'g'));
        trees.write("deep/er/file.txt", std::string(300, 'd'));
        std::vector<kl::daemon::SnapshotInfo> made;
        // The rounds cover a changed file, an added one, a removed one and files that stay linked
        // throughout, so the sums contain both shared and new bytes.
        for (int round = 0; round < 4; ++round) {
            if (round > 0) {
                trees.write("changes.txt", std::string(static_cast<size_t>(100 * round), 'c'),
                            1'700'000'000 + round);
                trees.write("new" + std::to_string(round) + ".txt", std::string(50, 'n'));
            }
            if (round == 2)
                fs::remove(trees.source() / "goes.txt");
            auto request = trees.request();
            request.date = kl::Date::fromTimeIntervalSince1970(1'800'000'000 + round * 3600);
            // In the pass without old manifests the fourth snapshot links to nothing, so its files
            // count in full. In the other pass it goes on linking.
            request.linkToPrevious = round != 3 || old; // the last one starts a chain of its own
            const auto result = trees.run(request);
            ASSERT_TRUE(result);
            made.push_back(result->snapshot);
            // Only the first two are made old, so the third links against an old manifest and the
            // store's total mixes walked and recorded sizes.
            if (old && round < 2)
                makeManifestOld(result->snapshot.path);
        }
        const SnapshotStore store = trees.store();
        // Taken alone, a snapshot counts its shared files in full. The store's total below counts
        // them once, so it is not simply the sum of these.
        for (const auto& snapshot : made)
            EXPECT_EQ(store.usedBytes(snapshot), walkedBytes(snapshot.path)) << snapshot.name;
        EXPECT_EQ(store.usedBytes(), walkedBytes(store.directory()));
        // Thinning the oldest keeps the count right.
        ASSERT_TRUE(store.remove(made.front()));
        // Removing the first snapshot frees the three bytes of its changes.txt and its manifest.
        // Its other files live on through the links in the second.
        EXPECT_EQ(store.usedBytes(), walkedBytes(store.directory()));
        // And the next backup still shares with, and takes its digests from, an older manifest.
        const auto next = trees.run(trees.request());
        ASSERT_TRUE(next);
        EXPECT_GT(next->filesLinked, 0);
        std::atomic<bool> cancelled{false};
        const auto verified = kl::daemon::SnapshotVerifier::verify(store, cancelled, {});
        ASSERT_TRUE(verified);
        EXPECT_TRUE(verified->sound()) << ::testing::PrintToString(verified->findings);
        EXPECT_EQ(store.usedBytes(), walkedBytes(store.directory()));
    }
}

// Digests the contents in a single update, as a reference for the digests the engine gathers while
// it copies.
kl::daemon::FileDigest digestOf(const std::string& contents) {
    kl::daemon::FileDigester digester;
    digester.update(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(contents.data()), contents.size()));
    return digester.finish();
}

// Large files are copied in the kernel, small ones through one buffer: either way the snapshot holds the
// same bytes, and the manifest their digest and the size of the copy.
TEST(SnapshotEngine, CopiesKeepTheBytesAndTheirDigest) {
    Trees trees;
    // The 17 bytes past 3 MiB leave a short last piece, which a copy working in whole blocks would
    // lose.
    std::string large(3 * 1024 * 1024 + 17, '\0');
    for (size_t index = 0; index < large.size(); ++index)
        large[index] = static_cast<char>((index * 131) >> 7);
    trees.write("large.bin", large);
    trees.write("small.txt", "small");
    trees.write("empty", "");
    // Sparse: holes before, between and after the data.
    {
        const int fd = ::open((trees.source() / "sparse.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // Writing past the end leaves a hole before the data. Only 11 bytes are written, and
        // ftruncate then extends the file to 12 MiB with a last hole. The copy has to read the
        // same, zeros included.
        ASSERT_EQ(::pwrite(fd, "middle", 6, 5 * 1024 * 1024), 6);
        ASSERT_EQ(::pwrite(fd, "later", 5, 9 * 1024 * 1024), 5);
        ASSERT_EQ(::ftruncate(fd, 12 * 1024 * 1024), 0);
        ::close(fd);
    }
    // Two files change while they are copied: one grows, one shrinks.
    constexpr size_t kChanging = 10 * 1024 * 1024, kGrowth = 300 * 1024;
    trees.write("grows.bin", std::string(kChanging, 'a'));
    trees.write("shrinks.bin", std::string(kChanging, 'b'));
    bool grown = false, shrunk = false;
    // 10 MiB, 300 KiB and the large file make 13,938,705 bytes. If files go in name order, passing
    // this mark means that grows.bin and large.bin are done and shrinks.bin has been started.
    const int64_t beforeShrinking = static_cast<int64_t>(kChanging + kGrowth + large.size());
    const auto result =
        trees.run(trees.request(), nullptr, [&](const kl::daemon::SnapshotProgress& progress) {
            if (progress.step != kl::daemon::SnapshotProgress::Step::Copying)
                return;
            // The first bytes reported trigger the growth, while the rest of grows.bin is still to
            // be read. The two flags make each change happen once and in this order.
            if (!grown && progress.bytesDone > 0) {
                grown = true;
                std::ofstream(trees.source() / "grows.bin", std::ios::binary | std::ios::app)
                    << std::string(kGrowth, 'A');
            } else if (grown && !shrunk && progress.bytesDone > beforeShrinking) {
                shrunk = true;
                fs::resize_file(trees.source() / "shrinks.bin", 9 * 1024 * 1024);
            }
            // Every report gets through to this handler.
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
        });
    ASSERT_TRUE(result);
    // Without both changes the comparison below would only cover files that stood still.
    ASSERT_TRUE(grown && shrunk);
    const auto manifest =
        kl::daemon::SnapshotManifest::read(result->snapshot.path / kl::daemon::SnapshotManifest::kFileName);
    ASSERT_TRUE(manifest);
    // large, small, empty, sparse, grows and shrinks.
    ASSERT_EQ(manifest->entries.size(), 6u);
    for (const auto& entry : manifest->entries) {
        SCOPED_TRACE(entry.path);
        // Drops the five characters of "Data/" to get the path within the source. The source is
        // read after the run, so the copies must match its final lengths, 10 MiB plus 300 KiB and
        // 9 MiB for the two that changed.
        const std::string source = read(trees.source() / entry.path.substr(5));
        const std::string copy = read(result->snapshot.path / entry.path);
        // Compared as a truth value so that a failure prints two sizes and not megabytes of
        // contents.
        EXPECT_TRUE(copy == source) << copy.size() << " bytes against " << source.size();
        // The manifest must record what was copied, not the size seen before the file changed.
        EXPECT_EQ(entry.size, static_cast<int64_t>(copy.size()));
        EXPECT_EQ(entry.digest, digestOf(copy));
    }
    EXPECT_EQ(trees.store().usedBytes(result->snapshot), walkedBytes(result->snapshot.path));
    std::atomic<bool> cancelled{false};
    const auto verified = kl::daemon::SnapshotVerifier::verify(trees.store(), cancelled, {});
    ASSERT_TRUE(verified);
    EXPECT_TRUE(verified->sound()) << ::testing::PrintToString(verified->findings);
}

} // namespace
