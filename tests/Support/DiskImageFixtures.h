#pragma once

// Header-only: the programs that use it link the framework (disk images, the system keychain) themselves.

#include "Platform/Foundation/Value.h"
#include "Platform/Keelson/KLDaemonProtocol.h"
#include "Platform/Keelson/KLDiskImage.h"
#include "Platform/Keelson/KLSystemInformation.h"
#include "Platform/Services/Keychain/SystemKeychainConfig.h"
#include "Platform/Services/World/NetworkModel.h"
#include "tests/Support/TestWorld.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace kl::test {

// This computer's disk image on a share (mounted or not), made as keelsond would have made it.
inline std::shared_ptr<KLDiskImage> addThisComputersImage(const TestWorld& world, const std::string& host,
                                                          const std::string& share,
                                                          std::optional<std::string> password) {
    Error error;
    const std::string computer = KLSystemInformation::computerName();
    auto image = KLDiskImage::create(
        URL::fileURL(world::shareStorePath(*world, host, share).string(), true),
        {computer, KLSystemInformation::hostUUID(), "Backups of " + computer, std::move(password)}, &error);
    if (!image)
        throw std::runtime_error("test image: " + error.description());
    return image;
}

// What keelsond answers to a password check (a RecordingDaemon's reply): whether the password the system
// keychain holds for the image's encryption opens it.
inline std::optional<Dictionary> answerPasswordCheck(const Dictionary& message) {
    int64_t result = kKeelsondResultAuthenticationError;
    const std::string* path = message.value(kKeelsondDiskImagePathKey).string();
    if (auto image = path ? KLDiskImage::diskImageAtURL(URL::fileURL(*path, true)) : nullptr) {
        const auto info = image->imageInfoOpenEncryption(false);
        const std::string* uuid =
            info ? info->value(kDiskImageEncryptionInfoKey)[kDiskImageEncryptionUUIDKey].string() : nullptr;
        const auto stored = uuid ? sharedSystemKeychainConfig()->passwordForAccount(*uuid) : std::nullopt;
        if (stored && image->validatePassword(*stored))
            result = kKeelsondResultValid;
    }
    return Dictionary{{kKeelsondResultKey, result}};
}

} // namespace kl::test
