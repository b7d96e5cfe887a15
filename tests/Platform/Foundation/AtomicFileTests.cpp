#include "Platform/Foundation/AtomicFile.h"

#include <filesystem>
#include <fstream>
#include <string>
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
