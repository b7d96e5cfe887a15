/*
 * Exercises disk images, which are folders on a mounted share, from creation through lookup,
 * attachment and password checks to deletion. The fixture builds a simulated world with one
 * mounted share, and make() puts an image there for a test to use. Results are checked through the
 * returned object and also through the files on disk: Info.plist describes the image and its
 * encryption, and Attached.plist names the process holding it. Several tests write those two files
 * themselves to imitate another process or damage, so they depend on the image reading them
 * afresh.
 */
#include "Platform/Foundation/AtomicFile.h"
#include "Platform/Foundation/PropertyList.h"
#include "Platform/Keelson/KLDiskImage.h"
#include "Platform/Keelson/KLSystemInformation.h"
#include "Platform/Services/World/WorldDescription.h"
#include "tests/Support/DiskFixtures.h"
#include "tests/Support/TestWorld.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using kl::DiskImageErrorCode;
using kl::Error;
using kl::KLDiskImage;
using kl::URL;

namespace {

// The apostrophe is a multi-byte UTF-8 character, so the path from computer name to file name is
// tested with more than ASCII.
kl::world::WorldDescription namedComputer() {
    kl::world::WorldDescription description;
    description.computerName = "Alex’s Laptop";
    return description;
}

// GoogleTest builds a new fixture object for each test, so the world and the share start without
// images. The world already carries the computer name when SetUp() runs.
class KLDiskImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The share is registered first because mountShare() refers to it by the same host and
        // name.
        kl::test::addShare(world, "nas.local", {.name = "Backups"});
        share = kl::test::mountShare(world, "nas.local", "Backups", "Backups");
    }
    URL shareURL() const { return URL::fileURL(share.string(), true); }
    // An empty name stands for this computer, which is what the lookups for "this computer" search
    // for; another name makes an image belonging to some other computer. Without a password the
    // image is unencrypted. A failure is recorded but does not stop the test, so the result can be
    // null and callers check it before relying on it.
    std::shared_ptr<KLDiskImage> make(std::optional<std::string> password, const std::string& name = "") {
        Error error;
        auto image = KLDiskImage::create(
            shareURL(),
            {.computerName = name.empty() ? kl::KLSystemInformation::computerName() : name,
             .hostUUID = "5C8E7F7A-0000-4000-8000-000000000001",
             .volumeName = "Backups of Alex’s Laptop",
             .password = std::move(password)},
            &error);
        // ASSERT_TRUE would not compile here, since it returns nothing from a function that has to
        // return a value.
        EXPECT_TRUE(image) << error.description();
        return image;
    }
    // An unreadable file gives an empty string, the same as an empty file, so a check that some
    // text is absent needs a second check that the file was read at all.
    static std::string fileText(const fs::path& path) {
        const auto bytes = kl::readWholeFile(path);
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    }
    // Marks the image as attached by another live process (init, which every system has).
    static void attachElsewhere(const KLDiskImage& image) {
        const auto bytes = kl::PropertyList::write(kl::Dictionary{{"Version", 1}, {"Process", 1}},
                                                   kl::PropertyListFormat::XML);
        // A failed assertion leaves only this helper, not the calling test, which then goes on
        // without the mark.
        ASSERT_TRUE(kl::writeFileAtomically(fs::path(image.url().path()) / "Attached.plist",
                                            std::span<const uint8_t>(*bytes)));
    }

    kl::test::TestWorld world{namedComputer()};
    fs::path share;
};

TEST_F(KLDiskImageTest, ThisComputersImageIsFoundByItsName) {
    // Looked up before anything is made, so the later hit can only come from the image created in
    // between.
    EXPECT_FALSE(KLDiskImage::diskImageMatchingThisComputerInDirectory(shareURL(), 1));
    const auto made = make(std::nullopt);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->fileName(), "Alex’s Laptop.slabpack");
    EXPECT_TRUE(fs::is_directory(share / "Alex’s Laptop.slabpack" / "Contents"));

    const auto found = KLDiskImage::diskImageMatchingThisComputerInDirectory(shareURL(), 2);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->url(), made->url());
    // Another computer's image is not this one's.
    make(std::nullopt, "Office iMac");
    EXPECT_EQ(KLDiskImage::diskImageMatchingThisComputerInDirectory(shareURL())->fileName(),
              made->fileName());
    EXPECT_FALSE(KLDiskImage::diskImageMatchingComputerInDirectory(shareURL(), "Nobody"));
    // The smb URL names the very share that is mounted, but the lookup wants the local folder, so
    // it finds nothing.
    EXPECT_FALSE(
        KLDiskImage::diskImageMatchingThisComputerInDirectory(*URL::parse("smb://nas.local/Backups")));
}

TEST_F(KLDiskImageTest, FileNamesStayInTheirFolder) {
    // Slashes and NUL become hyphens while dots stay: "../../etc" loses its two slashes and turns
    // into "..-..-etc". A bare ".." is harmless once the extension follows it, and an empty name
    // falls back to "Computer". The NUL row passes its length, 6, because a plain literal would
    // end at the NUL.
    const std::pair<std::string, std::string> rows[] = {
        {"Alex’s Laptop", "Alex’s Laptop.slabpack"},
        {"../../etc", "..-..-etc.slabpack"},
        {"a/b", "a-b.slabpack"},
        {std::string("nul\0in", 6), "nul-in.slabpack"},
        {"", "Computer.slabpack"},
        {"..", "...slabpack"},
    };
    for (const auto& [computer, file] : rows) {
        SCOPED_TRACE(file);
        EXPECT_EQ(KLDiskImage::fileNameForComputerName(computer), file);
    }
    // A long name is cut to a file name the file system takes, on a character boundary.
    std::string longName;
    // Each "é" takes two bytes in UTF-8, so the name is 400 bytes long and 409 with the extension,
    // well over the limit of 255.
    for (int i = 0; i < 200; ++i)
        longName += "é";
    const std::string cut = KLDiskImage::fileNameForComputerName(longName);
    EXPECT_LE(cut.size(), 255u);
    EXPECT_EQ(cut.substr(cut.size() - 9), ".slabpack");
    // The nine bytes of ".slabpack" are taken off first. What remains consists of two-byte
    // characters, so an odd count would mean that the last one was cut in half.
    EXPECT_EQ((cut.size() - 9) % 2, 0u) << "a character was split";

    const auto image = make(std::nullopt, "../../escape");
    ASSERT_TRUE(image);
    // With its slashes kept, this name would lead two levels above the share; the image has to be
    // a direct child of it.
    EXPECT_EQ(fs::path(image->url().path()).parent_path(), share);
}

TEST_F(KLDiskImageTest, InformationWithAndWithoutEncryption) {
    const auto plain = make(std::nullopt, "Plain");
    const auto secret = make(std::string("correct horse"), "Secret");
    ASSERT_TRUE(plain && secret);
    // Five bytes of content, which come back below as a Contents Size of 5.
    kl::test::TestWorld::writeFile(fs::path(plain->contentsURL().path()) / "file", "12345");

    Error error;
    // Passing false leaves Contents Size out of the dictionary, while true asks for it. A plain
    // image can answer without being attached.
    const auto plainInfo = plain->imageInfoOpenEncryption(false, &error);
    ASSERT_TRUE(plainInfo) << error.description();
    EXPECT_EQ(plainInfo->value("Encryption Info")["Is Encrypted"].boolean(), false);
    EXPECT_EQ(*plainInfo->value("Encryption Info")["UUID"].string(), "");
    EXPECT_EQ(*plainInfo->value("Computer Name").string(), "Plain");
    EXPECT_EQ(*plainInfo->value("Volume Name").string(), "Backups of Alex’s Laptop");
    EXPECT_EQ(plainInfo->value("Is Attached").boolean(), false);
    EXPECT_FALSE(plainInfo->contains("Contents Size"));
    EXPECT_EQ(plain->imageInfoOpenEncryption(true)->value("Contents Size").int64(), 5);

    const auto secretInfo = secret->imageInfoOpenEncryption(false, &error);
    ASSERT_TRUE(secretInfo) << error.description();
    EXPECT_EQ(secretInfo->value("Encryption Info")["Is Encrypted"].boolean(), true);
    // The text form of a UUID has 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(secretInfo->value("Encryption Info")["UUID"].string()->size(), 36u);
    // The hash is stored in Info.plist, as the end of this test shows, but is held back from the
    // information handed to callers.
    EXPECT_FALSE(secretInfo->value("Encryption Info").dictionary()->contains("Password Hash"));
    // An encrypted image tells what it holds only while attached.
    EXPECT_FALSE(secret->imageInfoOpenEncryption(true)->contains("Contents Size"));
    ASSERT_TRUE(secret->attach(std::string("correct horse")));
    EXPECT_TRUE(secret->imageInfoOpenEncryption(true)->contains("Contents Size"));

    // The password itself is nowhere in the image.
    const std::string infoText = fileText(fs::path(secret->url().path()) / "Info.plist");
    // Finding the key first proves that the file was read and is searchable as text. Otherwise the
    // next check would pass on an empty string.
    EXPECT_NE(infoText.find("Password Hash"), std::string::npos);
    EXPECT_EQ(infoText.find("correct horse"), std::string::npos);
}

TEST_F(KLDiskImageTest, PasswordCheck) {
    const auto secret = make(std::string("correct horse"));
    ASSERT_TRUE(secret);
    EXPECT_TRUE(secret->validatePassword("correct horse"));
    Error error;
    // Neither case nor surrounding space is forgiven: the last two differ from the real password
    // only by a capital letter and by a trailing space.
    for (const char* wrong : {"", "Correct horse", "correct horse "}) {
        EXPECT_FALSE(secret->validatePassword(wrong, &error)) << wrong;
        EXPECT_TRUE(error.is(kl::kDiskImageErrorDomain, DiskImageErrorCode::WrongPassword));
        // Searching for an empty string succeeds at position 0 in any text, so the empty password
        // is replaced by a character that no message should contain.
        EXPECT_EQ(error.description().find(wrong[0] ? wrong : "\x01"), std::string::npos)
            << "password in the error";
    }
    // An image without a password has nothing to compare with, so it accepts whatever it is given.
    EXPECT_TRUE(make(std::nullopt, "Plain")->validatePassword("anything"));
    // An empty password makes no encrypted image.
    EXPECT_FALSE(make(std::string(), "Empty")->isEncrypted());
}

TEST_F(KLDiskImageTest, AttachAndDetach) {
    const auto secret = make(std::string("pw"));
    ASSERT_TRUE(secret);
    Error error;
    // A missing password is reported like a wrong one, so callers have a single error code to
    // handle.
    EXPECT_FALSE(secret->attach(std::nullopt, &error));
    EXPECT_TRUE(error.is(kl::kDiskImageErrorDomain, DiskImageErrorCode::WrongPassword));
    EXPECT_FALSE(secret->attach(std::string("nope"), &error));
    // The refused attempts must not leave a mark behind, or the image would seem to be in use.
    EXPECT_FALSE(secret->isAttached());

    const auto contents = secret->attach(std::string("pw"), &error);
    ASSERT_TRUE(contents) << error.description();
    EXPECT_EQ(*contents, secret->contentsURL());
    EXPECT_TRUE(fs::is_directory(contents->path()));
    EXPECT_TRUE(secret->isAttached());
    // Attaching again from the same process succeeds instead of reporting Busy. One unmount then
    // releases the image, so attachments are not counted.
    EXPECT_TRUE(secret->attach(std::string("pw"))) << "attaching twice";
    EXPECT_EQ(secret->unmountForce(false), 0) << "this process's own attachment";
    EXPECT_FALSE(secret->isAttached());

    ASSERT_TRUE(secret->attach(std::string("pw")));
    EXPECT_TRUE(secret->detach());
    EXPECT_FALSE(secret->isAttached());
    EXPECT_TRUE(secret->detach()) << "detaching what is not attached";
}

// The mark of another live process blocks attaching, deleting and an unforced unmount. A forced
// unmount and eject() both clear it.
TEST_F(KLDiskImageTest, AnotherProcessHoldsIt) {
    const auto image = make(std::nullopt);
    ASSERT_TRUE(image);
    attachElsewhere(*image);
    EXPECT_TRUE(image->isAttached());

    Error error;
    EXPECT_FALSE(image->attach(std::nullopt, &error));
    EXPECT_TRUE(error.is(kl::kDiskImageErrorDomain, DiskImageErrorCode::Busy));
    // An empty completion handler is accepted. The refusal arrives directly through the return
    // value and the error, not through the handler.
    EXPECT_FALSE(image->asynchronouslyDelete({}, &error));
    EXPECT_TRUE(error.is(kl::kDiskImageErrorDomain, DiskImageErrorCode::Busy));
    // Success here means only that this process holds nothing. The next check shows that the other
    // holder's mark survives.
    EXPECT_TRUE(image->detach()) << "not ours: left alone";
    EXPECT_TRUE(image->isAttached());

    EXPECT_EQ(image->unmountForce(false), 16);
    EXPECT_TRUE(image->isAttached());
    EXPECT_EQ(image->unmountForce(true), 0);
    EXPECT_FALSE(image->isAttached());

    // The forced unmount removed the mark, so it is written again to give eject() something to
    // clear.
    attachElsewhere(*image);
    EXPECT_EQ(image->eject(), 0);
    EXPECT_FALSE(image->isAttached());
    EXPECT_TRUE(image->attach(std::nullopt));
}

TEST_F(KLDiskImageTest, AStaleAttachmentDoesNotHoldIt) {
    const auto image = make(std::nullopt);
    ASSERT_TRUE(image);
    // The child exits at once and is then reaped, so its process ID belongs to a process that has
    // ended. Without the wait it would remain as a zombie, whose ID still counts as existing.
    const pid_t child = ::fork();
    // The child leaves through _exit(), which skips exit handlers and does not flush the output
    // buffers it inherited from the test program.
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    const auto bytes = kl::PropertyList::write(kl::Dictionary{{"Version", 1}, {"Process", int64_t(child)}},
                                               kl::PropertyListFormat::XML);
    ASSERT_TRUE(kl::writeFileAtomically(fs::path(image->url().path()) / "Attached.plist",
                                        std::span<const uint8_t>(*bytes)));
    // The mark still names a process, but a dead one, so it neither counts as an attachment nor
    // blocks a new one.
    EXPECT_FALSE(image->isAttached());
    EXPECT_TRUE(image->attach(std::nullopt));
}

TEST_F(KLDiskImageTest, SyncablePasswordID) {
    const auto image = make(std::string("pw"));
    ASSERT_TRUE(image);
    ASSERT_TRUE(image->setSyncablePasswordID("DEST-1"));
    EXPECT_EQ(*image->imageInfoOpenEncryption(false)->value("Syncable Password ID").string(), "DEST-1");
    // Setting the ID changes Info.plist, which also holds the password hash; a rewrite that
    // dropped other keys would make this check fail.
    EXPECT_TRUE(image->validatePassword("pw")) << "the rest of the information is kept";
}

TEST_F(KLDiskImageTest, DeletesInTheBackground) {
    const auto image = make(std::string("pw"));
    ASSERT_TRUE(image);
    // The file lies two folders deep, so the deletion has to work recursively.
    kl::test::TestWorld::writeFile(fs::path(image->contentsURL().path()) / "Backups.keelson" / "a" / "b",
                                   "data");

    std::mutex mutex;
    std::condition_variable done;
    // The outer optional tells whether the handler has run, the inner one whether it reported an
    // error. A single optional could not tell "not finished" from "finished without error".
    std::optional<std::optional<Error>> outcome;
    Error error;
    // The handler captures these locals by reference, so the test has to wait for it before they
    // go out of scope.
    ASSERT_TRUE(image->asynchronouslyDelete(
        [&](std::optional<Error> result) {
            std::lock_guard lock(mutex);
            outcome = std::move(result);
            done.notify_all();
        },
        &error))
        << error.description();
    // Checked before waiting for the handler: the image must leave its place before the call
    // returns, even if its contents are still being removed.
    EXPECT_FALSE(fs::exists(image->url().path())) << "gone at once";
    EXPECT_FALSE(KLDiskImage::diskImageMatchingThisComputerInDirectory(shareURL()));

    std::unique_lock lock(mutex);
    // The predicate covers a handler that finished before the wait began, when its notification
    // would already be lost, and also spurious wakeups.
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(10), [&] { return outcome.has_value(); }));
    EXPECT_FALSE(outcome->has_value()) << (*outcome)->description();
    // Valid only after the handler has run, because leftovers may still be on the share until
    // then.
    EXPECT_TRUE(fs::is_empty(share)) << "nothing left behind";

    EXPECT_FALSE(image->asynchronouslyDelete({}, &error));
    EXPECT_TRUE(error.is(kl::kDiskImageErrorDomain, DiskImageErrorCode::NotFound));
}

TEST_F(KLDiskImageTest, CreationIsRefusedWithoutLeavingAnything) {
    ASSERT_TRUE(make(std::nullopt));
    Error error;
    EXPECT_FALSE(
        KLDiskImage::create(shareURL(), {.computerName = kl::KLSystemInformation::computerName()}, &error));
    EXPECT_TRUE(error.is(kl::kDiskImageErrorDomain, DiskImageErrorCode::AlreadyExists));

    // The folder lies beside the world's root and its path begins with the same text, so comparing
    // paths as plain prefixes would wrongly count it as inside.
    const fs::path outside = world.root().parent_path() / (world.root().filename().string() + "-elsewhere");
    fs::create_directories(outside);
    EXPECT_FALSE(KLDiskImage::create(URL::fileURL(outside.string(), true), {.computerName = "X"}, &error));
    EXPECT_TRUE(error.is(kl::kDiskImageErrorDomain, DiskImageErrorCode::InvalidArgument));
    EXPECT_TRUE(fs::is_empty(outside));
    fs::remove_all(outside);

    // The parent folder has to exist already; creation does not make it.
    EXPECT_FALSE(
        KLDiskImage::create(URL::fileURL((share / "missing").string(), true), {.computerName = "X"}, &error));
    EXPECT_TRUE(error.is(kl::kDiskImageErrorDomain, DiskImageErrorCode::InvalidArgument));

    // Only the image made first is there: no hidden half-made folders.
    size_t entries = 0;
    // The iterator also returns names that begin with a dot, so hidden leftovers would be counted.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(share))
        ++entries;
    EXPECT_EQ(entries, 1u);
}

// A damaged Info.plist makes every reader fail with Damaged, and nothing rewrites it.
TEST_F(KLDiskImageTest, DamagedInformation) {
    const auto image = make(std::string("pw"));
    ASSERT_TRUE(image);
    const fs::path info = fs::path(image->url().path()) / "Info.plist";
    const std::string good = fileText(info);
    // The rows fail at successively later points: text that does not parse, a root of the wrong
    // type, an unexpected version, a missing encryption section, and finally an encrypted image
    // without a hash to check against.
    const std::pair<const char*, std::string> rows[] = {
        {"no property list", "garbage"},
        {"not a dictionary", R"(<?xml version="1.0"?><plist version="1.0"><array/></plist>)"},
        {"a newer format",
         R"(<?xml version="1.0"?><plist version="1.0"><dict><key>Version</key><integer>9</integer></dict></plist>)"},
        {"no encryption information",
         R"(<?xml version="1.0"?><plist version="1.0"><dict><key>Version</key><integer>1</integer>)"
         R"(<key>Image UUID</key><string>x</string><key>Computer Name</key><string>y</string></dict></plist>)"},
        {"encrypted without a hash",
         R"(<?xml version="1.0"?><plist version="1.0"><dict><key>Version</key><integer>1</integer>)"
         R"(<key>Image UUID</key><string>x</string><key>Computer Name</key><string>y</string>)"
         R"(<key>Encryption Info</key><dict><key>Is Encrypted</key><true/><key>UUID</key><string>u</string>)"
         R"(</dict></dict></plist>)"},
    };
    for (const auto& [name, text] : rows) {
        SCOPED_TRACE(name);
        kl::test::TestWorld::writeFile(info, text);
        Error error;
        EXPECT_FALSE(image->imageInfoOpenEncryption(false, &error));
        EXPECT_TRUE(error.is(kl::kDiskImageErrorDomain, DiskImageErrorCode::Damaged)) << error.description();
        EXPECT_FALSE(image->validatePassword("pw", &error));
        EXPECT_TRUE(error.is(kl::kDiskImageErrorDomain, DiskImageErrorCode::Damaged));
        EXPECT_FALSE(image->attach(std::string("pw")));
        EXPECT_FALSE(image->setSyncablePasswordID("D"));
        // Compared after the setter has failed, so an attempt to repair or rewrite the file would
        // show up as a difference.
        EXPECT_EQ(fileText(info), text);
    }
    // With the folder still in place, a missing Info.plist counts as damage and not as a missing
    // image.
    fs::remove(info);
    Error error;
    EXPECT_FALSE(image->imageInfoOpenEncryption(false, &error));
    EXPECT_TRUE(error.is(kl::kDiskImageErrorDomain, DiskImageErrorCode::Damaged));
    // The same object works again once the old text is back, so it must read the file on each
    // check and may not remember the failure.
    kl::test::TestWorld::writeFile(info, good);
    EXPECT_TRUE(image->validatePassword("pw"));
}

TEST_F(KLDiskImageTest, ImageAtAPath) {
    const auto image = make(std::nullopt);
    Error error;
    EXPECT_TRUE(KLDiskImage::diskImageAtURL(image->url(), &error));
    EXPECT_FALSE(KLDiskImage::diskImageAtURL(shareURL(), &error)) << "a folder without the extension";
    EXPECT_TRUE(error.is(kl::kDiskImageErrorDomain, DiskImageErrorCode::NotFound));
    EXPECT_FALSE(KLDiskImage::diskImageAtURL(URL::fileURL((share / "None.slabpack").string(), true), &error));

    // An image-like folder outside the world is no image of ours: nothing may be written there.
    const fs::path outside = world.root().parent_path() / (world.root().filename().string() + "-far");
    // The folder has the right name and a Contents folder, though no Info.plist.
    fs::create_directories(outside / "Alex’s Laptop.slabpack" / "Contents");
    EXPECT_FALSE(
        KLDiskImage::diskImageAtURL(URL::fileURL((outside / "Alex’s Laptop.slabpack").string(), true)));
    EXPECT_FALSE(KLDiskImage::diskImageMatchingThisComputerInDirectory(URL::fileURL(outside.string(), true)));
    fs::remove_all(outside);
}

} // namespace
