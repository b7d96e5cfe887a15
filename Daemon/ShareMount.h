#pragma once

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/URL.h"
#include "Platform/Keelson/WorldVolumes.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kl::daemon {

// A network destination's share, mounted for one activity. A share that nobody has mounted is mounted with
// the sign-in the system keychain keeps for the destination's URL (the pane stores it under the share's
// remounting URL and user), never with a dialog; what this object mounted it unmounts when it goes, and
// only that.
class ShareMount {
public:
    // The share as mounted now, or mounted here from `url` (a network destination's, which names the account
    // it was set up with). A share without a user in its URL is mounted as a guest.
    // Errors of kBackupErrorDomain: DestinationUnavailable (no URL, no stored sign-in, a refused one, a
    // server or share that cannot be reached; the network status underneath), Cancelled.
    static std::unique_ptr<ShareMount> open(const std::optional<URL>& url, const WorldVolumes::Share& share,
                                            const std::string& displayName,
                                            const std::atomic<bool>& cancelled, Error* error = nullptr);
    ~ShareMount(); // unmount()
    ShareMount(const ShareMount&) = delete;
    ShareMount& operator=(const ShareMount&) = delete;

    const std::filesystem::path& mountPoint() const { return _mountPoint; }
    bool mountedHere() const { return _mountedHere; }
    // Unmounts the share if this object mounted it (logged); afterwards, and for a share someone else
    // mounted, nothing.
    void unmount();

private:
    ShareMount(std::filesystem::path mountPoint, bool mountedHere, std::string shareName)
        : _mountPoint(std::move(mountPoint))
        , _mountedHere(mountedHere)
        , _shareName(std::move(shareName)) {}

    std::filesystem::path _mountPoint;
    bool _mountedHere = false;
    std::string _shareName;
};

} // namespace kl::daemon
