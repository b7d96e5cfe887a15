// Disk images of the machine back end: real ext4 file systems with native encryption in a sparse file,
// attached through loop devices. They need root and loop devices, not udisks2.

#include "Platform/Foundation/AtomicFile.h"
#include "Platform/Services/DiskManagement/DiskManagementErrors.h"
#include "Platform/Services/DiskManagement/MachineDiskImage.h"
#include "tests/Support/FileContents.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kl::test {
namespace {

namespace fs = std::filesystem;
using dm::MachineDiskImage;

// This text is both the password of the images and a byte string searched for in the raw image
// file, so it has to be distinctive enough not to turn up there by chance. The same goes for the
// secret text.
constexpr char kPassword[] = "correct horse battery staple";
constexpr char kSecretText[] = "the minutes of the harbour board, 1931";
// 64 MiB, or 67,108,864 bytes. The growth test works in multiples of it, and the junk file of the
// refusal test is really written out at this size, so a larger value costs disk space and time.
constexpr int64_t kSize = 64 * 1024 * 1024;

// Each test gets its own temporary directory twice over: as a descriptor, which the image calls
// take together with a bare file name, and as a path, through which the test looks at the same
// files from outside.
class MachineDiskImageTest : public testing::Test {
protected:
    void SetUp() override {
        // A skip returns from SetUp and the test body does not run, but TearDown still does. It
        // then finds the descriptor at -1 and the path empty, which is why it checks both.
        if (::geteuid() != 0)
            GTEST_SKIP() << "machine disk images need root (loop devices and mount)";
        if (::access("/dev/loop-control", R_OK | W_OK) != 0)
            GTEST_SKIP() << "machine disk images need loop devices (/dev/loop-control is missing)";
        if (std::system("command -v mkfs.ext4 >/dev/null") != 0)
            GTEST_SKIP() << "machine disk images need mkfs.ext4 (Debian's e2fsprogs)";
        // mkdtemp writes the chosen name over the six X characters in place, so it needs a
        // writable string. The path is stored after it has succeeded, so TearDown cannot remove a
        // directory that was not made here.
        std::string pattern = (fs::temp_directory_path() / "kl-images-XXXXXX").string();
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        share = pattern;
        folder = ::open(share.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder, 0);
    }
    void TearDown() override {
        if (folder >= 0)
            ::close(folder);
        // Images are locals of the test bodies and are destroyed before this runs, so none is
        // still attached through the folder by a variable of the test. The error code overload
        // keeps a failed removal from throwing.
        std::error_code ignored;
        if (!share.empty())
            fs::remove_all(share, ignored);
    }

    // The default gives an encrypted image; an empty password gives a plain one. The dictionary is
    // the description that info() and readInfo() hand back later.
    MachineDiskImage::Options options(std::string password = kPassword) const {
        return {
            kSize, "Backups of Harbour", std::move(password), "the usual",
            Dictionary{{"Computer Name", "Harbour"}, {"Host UUID", "8A3F2C1E-0000-4000-8000-000000000001"}}};
    }

    // A directory that cannot be opened gives an empty list. The order of the entries is
    // unspecified, so callers compare a count or a list of one name.
    std::vector<std::string> namesIn(const fs::path& path) const {
        std::vector<std::string> names;
        std::error_code code;
        for (const auto& entry : fs::directory_iterator(path, code))
            names.push_back(entry.path().filename().string());
        return names;
    }

    fs::path share;
    int folder = -1;
};

TEST_F(MachineDiskImageTest, AnEncryptedImageIsOneSparseFileThatOpensOnlyWithItsPassword) {
    Error error;
    ASSERT_TRUE(MachineDiskImage::create(folder, "Harbour.slabpack", options(), &error))
        << error.localizedDescription();
    // One file, nothing else left beside it, and it takes far less room than it may hold.
    EXPECT_EQ(namesIn(share), std::vector<std::string>{"Harbour.slabpack"});
    struct stat info {};
    ASSERT_EQ(::stat((share / "Harbour.slabpack").c_str(), &info), 0);
    EXPECT_EQ(info.st_size, kSize);
    // st_blocks counts units of 512 bytes whatever the block size of the file system. The file
    // claims 64 MiB, and less than 32 MiB of it may be allocated.
    EXPECT_LT(info.st_blocks * 512, kSize / 2);
    EXPECT_FALSE(MachineDiskImage::isAttached(folder, "Harbour.slabpack"));

    {
        auto image = MachineDiskImage::attach(folder, "Harbour.slabpack", false, &error);
        ASSERT_TRUE(image) << error.localizedDescription();
        // Attaching and unlocking are separate steps: the image counts as attached, and its
        // description can be read, before any password is given.
        EXPECT_TRUE(MachineDiskImage::isAttached(folder, "Harbour.slabpack"));
        ASSERT_TRUE(image->info());
        EXPECT_EQ(*image->info()->find("Computer Name")->string(), "Harbour");
        EXPECT_TRUE(image->isEncrypted());
        EXPECT_FALSE(image->isUnlocked());
        // A wrong password must leave the image attached and still able to be unlocked, as the
        // next attempt on the same object succeeds.
        EXPECT_FALSE(image->unlock("not the password", &error));
        EXPECT_EQ(error.code(), kDMErrorWrongPassword);
        ASSERT_TRUE(image->unlock(kPassword, &error)) << error.localizedDescription();
        const fs::path backups = image->contents() / "Backups.keelson";
        fs::create_directories(backups);
        // The temporary stream is destroyed at the end of this statement, so the file is written
        // and closed before it is linked and before the image is detached.
        std::ofstream(backups / "notes.txt") << kSecretText;
        // Snapshots share unchanged files by hard link inside the volume.
        ASSERT_EQ(::link((backups / "notes.txt").c_str(), (backups / "notes-again.txt").c_str()), 0);
        // Attached once only.
        EXPECT_FALSE(MachineDiskImage::attach(folder, "Harbour.slabpack", true, &error));
        EXPECT_EQ(error.code(), kDMErrorDiskBusy);
        EXPECT_TRUE(image->detach());
        EXPECT_TRUE(image->detach()) << "twice is fine";
    }
    EXPECT_FALSE(MachineDiskImage::isAttached(folder, "Harbour.slabpack"));
    // Neither the password nor what was backed up is readable in the file.
    EXPECT_FALSE(fileContains(share / "Harbour.slabpack", kSecretText));
    // Both searches come after the detach, so that they look at the file as the volume left it and
    // not at one still being written.
    EXPECT_FALSE(fileContains(share / "Harbour.slabpack", kPassword));

    auto again = MachineDiskImage::attach(folder, "Harbour.slabpack", true, &error);
    ASSERT_TRUE(again) << error.localizedDescription();
    // Locked, the names are ciphertext and nothing opens.
    const auto lockedNames = namesIn(again->contents());
    // This must stop the test on failure, because front() on an empty list is undefined.
    ASSERT_EQ(lockedNames.size(), 1u);
    EXPECT_NE(lockedNames.front(), "Backups.keelson");
    ASSERT_TRUE(again->unlock(kPassword, &error)) << error.localizedDescription();
    // The file is read through its second name, which shows that the hard link, too, outlived the
    // detach and the new attach.
    std::ifstream in(again->contents() / "Backups.keelson" / "notes-again.txt");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), kSecretText);
}

TEST_F(MachineDiskImageTest, APlainImageNeedsNoPassword) {
    Error error;
    ASSERT_TRUE(MachineDiskImage::create(folder, "Plain.slabpack", options(""), &error))
        << error.localizedDescription();
    auto image = MachineDiskImage::attach(folder, "Plain.slabpack", false, &error);
    ASSERT_TRUE(image) << error.localizedDescription();
    EXPECT_FALSE(image->isEncrypted());
    EXPECT_TRUE(image->isUnlocked());
    // With nothing to unlock, a password is not compared with anything and the call succeeds.
    EXPECT_TRUE(image->unlock("anything"));
    EXPECT_TRUE(fs::is_directory(image->contents()));
}

TEST_F(MachineDiskImageTest, WhatCannotBeAnImageIsRefusedAndLeavesNothingBehind) {
    Error error;
    struct Case {
        std::string name;
        int64_t size;
        int32_t expected;
    };
    // These two entries exist before the first attempt, and they are the two names counted after
    // the loop.
    std::ofstream(share / "Taken.slabpack") << "someone else's file";
    fs::create_symlink("/etc/passwd", share / "Link.slabpack");
    // Each case has one thing wrong. The name is judged before the folder is looked at: a path
    // that leaves it gives the invalid name code. A link counts as a taken name even though its
    // target is another file.
    for (const Case& c : {Case{"../Escape.slabpack", kSize, kDMErrorInvalidName},
                          Case{".Hidden.slabpack", kSize, kDMErrorInvalidName},
                          Case{"Small.slabpack", 1024 * 1024, kDMErrorInvalidOptions},
                          Case{"Taken.slabpack", kSize, kDMErrorAlreadyExists},
                          Case{"Link.slabpack", kSize, kDMErrorAlreadyExists}}) {
        auto given = options();
        given.size = c.size;
        EXPECT_FALSE(MachineDiskImage::create(folder, c.name, given, &error)) << c.name;
        EXPECT_EQ(error.code(), c.expected) << c.name;
    }
    // No part of a refused image stays.
    EXPECT_EQ(namesIn(share).size(), 2u);

    // Attaching: a link is not followed, a file that holds no image is refused, a missing one is not found.
    EXPECT_FALSE(MachineDiskImage::attach(folder, "Link.slabpack", true, &error));
    // Just the refusal is fixed here, not which code a link gives.
    EXPECT_NE(error.code(), 0);
    EXPECT_FALSE(MachineDiskImage::attach(folder, "Missing.slabpack", true, &error));
    EXPECT_EQ(error.code(), kDMErrorDiskNotFound);
    {
        // The inner scope closes the stream, so all 64 MiB are written before the attach. The size
        // equals that of a real image, so the content must be the reason for the refusal.
        std::ofstream junk(share / "Junk.slabpack", std::ios::binary);
        junk << std::string(kSize, 'x');
    }
    EXPECT_FALSE(MachineDiskImage::attach(folder, "Junk.slabpack", true, &error));
    EXPECT_EQ(error.code(), kDMErrorNotAContainer);
    EXPECT_FALSE(MachineDiskImage::isAttached(folder, "Junk.slabpack")) << "its loop device is freed";
}

TEST_F(MachineDiskImageTest, ItsDescriptionIsReadWithoutAttachingIt) {
    Error error;
    ASSERT_TRUE(MachineDiskImage::create(folder, "Harbour.slabpack", options(), &error))
        << error.localizedDescription();
    // No password is passed although the image is encrypted: the description has to be readable
    // without one.
    const auto info = MachineDiskImage::readInfo(folder, "Harbour.slabpack", &error);
    ASSERT_TRUE(info) << error.description();
    EXPECT_EQ(info->stringValue("Computer Name"), "Harbour");
    EXPECT_FALSE(MachineDiskImage::isAttached(folder, "Harbour.slabpack"));
    {
        // Also while the daemon has it attached.
        auto image = MachineDiskImage::attach(folder, "Harbour.slabpack", false, &error);
        ASSERT_TRUE(image) << error.localizedDescription();
        const auto attached = MachineDiskImage::readInfo(folder, "Harbour.slabpack", &error);
        ASSERT_TRUE(attached) << error.description();
        EXPECT_EQ(*attached, *info);
    }

    // What holds no image's description, and what is no image file of the folder.
    std::ofstream(share / "Junk.slabpack", std::ios::binary) << std::string(2 * 1024 * 1024, 'x');
    // The target is a valid image in the same folder, so a refusal can only be due to the link
    // itself.
    fs::create_symlink(share / "Harbour.slabpack", share / "Link.slabpack");
    fs::create_directory(share / "Folder.slabpack");
    struct Case {
        std::string name;
        int32_t expected;
    };
    for (const Case& c :
         {Case{"Junk.slabpack", kDMErrorNotAContainer}, Case{"Folder.slabpack", kDMErrorNotAContainer},
          Case{"Missing.slabpack", kDMErrorDiskNotFound}, Case{"../Harbour.slabpack", kDMErrorInvalidName},
          Case{"Link.slabpack", kDMErrorWriteFailed}}) {
        EXPECT_FALSE(MachineDiskImage::readInfo(folder, c.name, &error)) << c.name;
        EXPECT_EQ(error.code(), c.expected) << c.name << ": " << error.description();
    }
}

TEST_F(MachineDiskImageTest, ALargerLimitGrowsTheImageAndItsBackupsStay) {
    Error error;
    ASSERT_TRUE(MachineDiskImage::create(folder, "Harbour.slabpack", options(), &error))
        << error.localizedDescription();
    {
        // There is no detach() here. Leaving the scope has to free the image, since the next
        // attach would otherwise be refused as busy.
        auto image = MachineDiskImage::attach(folder, "Harbour.slabpack", false, &error);
        ASSERT_TRUE(image) << error.localizedDescription();
        EXPECT_EQ(image->fileSystemSize(), kSize);
        ASSERT_TRUE(image->unlock(kPassword, &error)) << error.localizedDescription();
        std::ofstream(image->contents() / "kept.txt") << kSecretText;
    }
    const fs::path file = share / "Harbour.slabpack";
    // ASSERT macros need a function that returns void, so the lambda merely records a failure and
    // each caller asserts on the image it gets back.
    const auto grownTo = [&](int64_t size) {
        auto image = MachineDiskImage::attachGrowingTo(folder, "Harbour.slabpack", size, &error);
        EXPECT_TRUE(image) << error.localizedDescription();
        return image;
    };

    auto image = grownTo(2 * kSize);
    ASSERT_TRUE(image);
    // Growing has two parts, the file and the file system inside it, and both must reach 128 MiB.
    EXPECT_EQ(fs::file_size(file), static_cast<uintmax_t>(2 * kSize));
    EXPECT_EQ(image->fileSystemSize(), 2 * kSize);
    ASSERT_TRUE(image->unlock(kPassword, &error)) << error.localizedDescription();
    {
        std::ifstream kept(image->contents() / "kept.txt");
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), kSecretText);
    }
    // The old image has to go before the next attach, as an image can be attached once at a time.
    image.reset();

    // A smaller limit leaves the file and its file system as they are.
    image = grownTo(kSize);
    ASSERT_TRUE(image);
    EXPECT_EQ(fs::file_size(file), static_cast<uintmax_t>(2 * kSize));
    EXPECT_EQ(image->fileSystemSize(), 2 * kSize);
    image.reset();

    // A file lengthened without its file system (a growth that stopped half-way) is grown at the next attach.
    fs::resize_file(file, 3 * kSize);
    // The file is already 192 MiB while its file system is still 128 MiB. The requested size
    // equals that of the file, so comparing those two alone would find nothing to do; the file
    // system's own size has to count.
    image = grownTo(3 * kSize);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->fileSystemSize(), 3 * kSize);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_LT(info.st_blocks * 512, kSize) << "sparse still";
}

} // namespace
} // namespace kl::test
