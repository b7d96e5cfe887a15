#pragma once

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/URL.h"
#include "Platform/Foundation/Value.h"
#include "Platform/Keelson/KLDiskImage.h"
#include "Platform/Services/NetConnect/SignInPrompt.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kl {

class PreparationController;

// Turns a share of a file server, or a base station's disk, into a destination: signs in and mounts the
// share, checks that it can hold backup disk images, stores its password for the daemon, then reuses this
// computer's disk image on it (after checking its password through the daemon) or prepares a new one (a
// limit and a password), and reports the new destination to the coordinator.
//
// Every preparation ends in exactly one of the coordinator's reportFinishedPreparingDestination,
// reportError or chooseDestinationVolume, and the share is unmounted before. A controller serves one
// preparation. The entry may be called from any thread; the sign-in, the mount, the alerts and the
// password check run on the main queue, the checks of the mounted share on the shared pool.
class NetworkPreparationController : public std::enable_shared_from_this<NetworkPreparationController> {
public:
    // Bits of the base station's flags.
    static constexpr uint32_t kPasswordOnlyFlag = 0x10;
    static constexpr uint32_t kShareNamedByUserFlag = 0x1000;

    static std::shared_ptr<NetworkPreparationController> create();

    void startPreparationForNetworkURL(URL url, std::optional<uint32_t> brindleDiskFlags,
                                       std::string volumeViewModelID,
                                       std::weak_ptr<PreparationController> controller);

    // Where the share is mounted while it is; none otherwise.
    std::optional<URL> networkMountPointURL() const;

private:
    NetworkPreparationController() = default;

    void _mountNetworkURL();
    void _sessionOpened(const Dictionary& result, int32_t status);
    void _mounted(const Dictionary& result, int32_t status);
    void _checkCapabilitiesForNetworkURL(std::optional<std::string> user,
                                         std::optional<std::string> password);
    void _checkForExistingDiskImages();
    void _warnAboutQuoinObsoletionIfNeeded();
    void _askAboutQuotaAndPasswordForNewDiskImage();
    void _checkPasswordForDiskImage(std::shared_ptr<KLDiskImage> image, std::string encryptionUUID);
    void _finishPreparingDestinationWithDiskImage(std::shared_ptr<KLDiskImage> image,
                                                  std::optional<int64_t> quota,
                                                  std::optional<std::string> password);
    void _reportError(Error error);
    void _chooseADifferentDestination();
    // Unmounts in the background (then runs `then`, if given, on the shared pool); the mount point is
    // forgotten at once.
    void _unmount(std::function<void()> then = nullptr);

    // The one ending: false when the preparation has ended already.
    bool _end();
    // Runs on the main queue, keeping this controller alive until then.
    void _onMainQueue(std::function<void(NetworkPreparationController&)> work);
    std::shared_ptr<PreparationController> _coordinator() const { return _preparationController.lock(); }
    // "“share” from “server”" texts.
    std::string _progressText(std::string_view format) const;
    bool _cancelled() const { return _cancelRequested && _cancelRequested->load(); }

    URL _url = URL::fileURL("/");
    uint32_t _flags = 0;
    std::string _volumeViewModelID;
    std::weak_ptr<PreparationController> _preparationController;

    mutable std::mutex _mutex;
    std::optional<URL> _networkMountPointURL;
    std::shared_ptr<KLDiskImage> _diskImageToDelete;
    // The pending sign-in or mount (main queue only); 0 when none is.
    NCRequestID _netAuthRequestID = 0;
    std::optional<std::string> _sessionPassword; // main queue only
    // Set by the cancel button while the share's capabilities are checked.
    std::shared_ptr<std::atomic<bool>> _cancelRequested;
    std::atomic<bool> _ended{false};
};

} // namespace kl
