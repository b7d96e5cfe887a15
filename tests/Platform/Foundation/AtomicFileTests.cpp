#include "Platform/Foundation/AtomicFile.h"

#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public testing::Test {
protected:
    void SetUp() override {
        folder = fs::temp_directory_path() / ("kl-atomic-" + std::to_string(getpid()) + "-" +
                                              testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    void TearDown() override { fs::remove_all(folder); }

    static std::string contents(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    size_t filesInFolder() const {
        return static_cast<size_t>(std::distance(fs::directory_iterator(folder), {}));
    }

    fs::path folder;
};

TEST_F(AtomicFileTest, ReplacesTheWholeFileAndLeavesNoTemporary) {
    const fs::path target = folder / "com.keelson.plist";
    ASSERT_TRUE(kl::writeFileAtomically(target, std::string_view("first version, rather long")));
    ASSERT_TRUE(kl::writeFileAtomically(target, std::string_view("second")));
    EXPECT_EQ(contents(target), "second");
    EXPECT_EQ(filesInFolder(), 1u);

    const auto read = kl::readWholeFile(target);
    ASSERT_TRUE(read);
    EXPECT_EQ(std::string(read->begin(), read->end()), "second");
}

// A caller that keeps what it wrote learns the new file's identity before the rename and runs after it.
TEST_F(AtomicFileTest, HooksRunAroundTheRename) {
    const fs::path target = folder / "com.keelson.plist";
    ASSERT_TRUE(kl::writeFileAtomically(target, std::string_view("old")));
    std::vector<std::string> steps;
    struct stat written {};
    kl::AtomicWriteHooks hooks;
    hooks.beforeRename = [&](int descriptor) {
        ASSERT_EQ(::fstat(descriptor, &written), 0);
        steps.push_back("before: " + contents(target));
    };
    hooks.afterRename = [&] {
        struct stat placed {};
        ASSERT_EQ(::stat(target.c_str(), &placed), 0);
        EXPECT_EQ(placed.st_ino, written.st_ino) << "the file in place is the one written";
        EXPECT_EQ(placed.st_size, 3);
        steps.push_back("after: " + contents(target));
    };
    const std::string_view text("new");
    ASSERT_TRUE(kl::writeFileAtomically(target,
                                        std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                                        nullptr, std::nullopt, hooks));
    EXPECT_EQ(steps, (std::vector<std::string>{"before: old", "after: new"}));

    // A write that fails before the rename runs neither.
    steps.clear();
    EXPECT_FALSE(kl::writeFileAtomically(
        folder / "missing" / "file", std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
        nullptr, std::nullopt, hooks));
    EXPECT_TRUE(steps.empty());
}

TEST_F(AtomicFileTest, SecretsGetTheirModeBeforeAnyByteIsWritten) {
    const fs::path target = folder / "keychain.plist";
    ASSERT_TRUE(kl::writeFileAtomically(target, std::string_view("secret"), nullptr,
                                        fs::perms::owner_read | fs::perms::owner_write));
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(AtomicFileTest, FailuresLeaveTheTargetAndSayWhere) {
    const fs::path target = folder / "prefs.plist";
    ASSERT_TRUE(kl::writeFileAtomically(target, std::string_view("kept")));

    // A regular file where the folder should be: nothing can be created below it, even as root.
    kl::Error error;
    EXPECT_FALSE(kl::writeFileAtomically(target / "below.plist", std::string_view("x"), &error));
    EXPECT_EQ(error.domain(), "KLPOSIXErrorDomain");
    EXPECT_EQ(error.code(), ENOTDIR);
    EXPECT_NE(error.localizedDescription().find("below.plist"), std::string::npos);

    // Replacing a folder with a file fails at the rename; the folder and the old file stay.
    fs::create_directories(folder / "taken" / "child");
    EXPECT_FALSE(kl::writeFileAtomically(folder / "taken", std::string_view("x"), &error));
    EXPECT_TRUE(fs::is_directory(folder / "taken" / "child"));
    EXPECT_EQ(contents(target), "kept");
    EXPECT_EQ(filesInFolder(), 2u);
}

// A writer killed before its rename leaves ".NAME.XXXXXX" behind. The next write of that file removes such
// leftovers, and nothing else: not a fresh one (a writer may be at work), not one a live writer holds, not
// another file's, not a link or a folder of that name.
TEST_F(AtomicFileTest, TemporariesOfAKilledWriterAreRemovedByTheNextWrite) {
    struct Row {
        const char* name;
        std::string entry;
        bool old;
        bool removed;
    };
    const std::vector<Row> rows{
        {"an old leftover", ".prefs.plist.a1B2c3", true, true},
        {"a fresh one", ".prefs.plist.a1B2c3", false, false},
        {"held by a live writer", ".prefs.plist.a1B2c3", true, false},
        {"another file's", ".other.plist.a1B2c3", true, false},
        {"not mkstemp's letters", ".prefs.plist.a1B2c", true, false},
        {"a longer name", ".prefs.plist.a1B2c3.bak", true, false},
        {"without the dot", "prefs.plist.a1B2c3", true, false},
        {"a link of that name", ".prefs.plist.L1nk00", true, false},
        {"a folder of that name", ".prefs.plist.F0lder", true, false},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        // A folder of its own per row: the writer looks for leftovers once a minute per target.
        const fs::path place = folder / std::to_string(i);
        fs::create_directories(place);
        const fs::path leftover = place / row.entry;
        const fs::path outside = folder / ("outside-" + std::to_string(i));
        int held = -1;
        if (std::string_view(row.name) == "a link of that name") {
            std::ofstream(outside) << "not ours";
            fs::create_symlink(outside, leftover);
        } else if (std::string_view(row.name) == "a folder of that name") {
            fs::create_directories(leftover);
        } else {
            std::ofstream(leftover) << "<?xml half a prefer";
            if (std::string_view(row.name) == "held by a live writer") {
                held = ::open(leftover.c_str(), O_RDONLY | O_CLOEXEC);
                ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
            }
        }
        if (row.old) {
            const struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, leftover.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        }

        ASSERT_TRUE(kl::writeFileAtomically(place / "prefs.plist", std::string_view("whole")));
        EXPECT_EQ(contents(place / "prefs.plist"), "whole");
        EXPECT_EQ(!fs::exists(fs::symlink_status(leftover)), row.removed);
        if (fs::exists(outside)) {
            EXPECT_EQ(contents(outside), "not ours");
        }
        if (held >= 0)
            ::close(held);
    }
}

TEST_F(AtomicFileTest, ReadingMissingOrOversizedFilesFails) {
    kl::Error error;
    EXPECT_FALSE(kl::readWholeFile(folder / "missing", &error));
    EXPECT_EQ(error.code(), ENOENT);

    ASSERT_TRUE(kl::writeFileAtomically(folder / "big", std::string(2048, 'x')));
    EXPECT_FALSE(kl::readWholeFile(folder / "big", &error, 1024));
    EXPECT_EQ(error.code(), EFBIG);
    EXPECT_TRUE(kl::readWholeFile(folder / "big", &error, 4096));
}

} // namespace
