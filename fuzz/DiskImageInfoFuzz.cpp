// A disk image's Info.plist as it lies on a share anyone on the network may write to: the image reads as
// damaged or gives its identity with every entry of its type, and the two ways of asking whether it is
// encrypted agree.
#include "FuzzSupport.h"
#include "Platform/Foundation/URL.h"
#include "Platform/Keelson/KLDiskImage.h"
#include "Platform/Services/World/World.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// One world for the whole run, holding one image whose Info.plist each input replaces.
struct Place {
    fs::path root;
    fs::path image;
    std::shared_ptr<kl::KLDiskImage> diskImage;

    Place() {
        root = fs::temp_directory_path() / ("kl-fuzz-image-" + std::to_string(::getpid()));
        fs::remove_all(root);
        kl::Error error;
        auto world = kl::world::World::create(root, {}, &error);
        if (!world)
            kl::fuzz::failCheck("cannot make the fuzz world", __FILE__, __LINE__);
        kl::world::World::setCurrent(world);
        image = root / "mounts" / "Share" / "Studio.slabpack";
        fs::create_directories(image / "Contents");
        diskImage = kl::KLDiskImage::diskImageAtURL(kl::URL::fileURL(image.string(), true), &error);
        if (!diskImage)
            kl::fuzz::failCheck("cannot find the fuzz image", __FILE__, __LINE__);
        std::atexit([] { fs::remove_all(place().root); });
    }

    static Place& place() {
        static Place instance;
        return instance;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    auto& place = Place::place();
    {
        std::ofstream file(place.image / "Info.plist", std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
    }
    kl::Error error;
    const auto info = place.diskImage->imageInfoOpenEncryption(false, &error);
    kl::Error encryptedError;
    const bool encrypted = place.diskImage->isEncrypted(&encryptedError);
    if (!info) {
        KL_FUZZ_CHECK(error.is(kl::kDiskImageErrorDomain, kl::DiskImageErrorCode::Damaged) ||
                      error.is(kl::kDiskImageErrorDomain, kl::DiskImageErrorCode::IOError));
        KL_FUZZ_CHECK(!encrypted);
        return 0;
    }
    const kl::Value& encryption = info->value(kl::kDiskImageEncryptionInfoKey);
    const auto isEncrypted = encryption[kl::kDiskImageIsEncryptedKey].boolean();
    KL_FUZZ_CHECK(isEncrypted && *isEncrypted == encrypted);
    KL_FUZZ_CHECK(encryption[kl::kDiskImageEncryptionUUIDKey].string());
    KL_FUZZ_CHECK(!encrypted || !encryption[kl::kDiskImageEncryptionUUIDKey].string()->empty());
    KL_FUZZ_CHECK(info->value(kl::kDiskImageImageUUIDKey).string());
    KL_FUZZ_CHECK(info->value(kl::kDiskImageComputerNameKey).string());
    return 0;
}
