#pragma once

#include "Platform/Foundation/URL.h"
#include "Platform/Foundation/Value.h"
#include "Platform/Runtime/Executor.h"
#include "Platform/Services/NetConnect/SignInPrompt.h"
#include "Platform/Services/World/NetworkModel.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// Signing in to the world's servers (or, with a back end set, NetBackend.h, the machine's) and mounting their
// shares. Requests return a status at once (non-zero:
// nothing started, no callback); their callback comes later on the given run loop, once, unless the
// session is closed first. Statuses are 0, the two the callers test (-128 cancelled, 17 already mounted)
// and our own below.
enum : int32_t {
    kNCStatusOK = 0,
    kNCStatusAlreadyMounted = 17,
    kNCStatusUserCancelled = -128,
    kNCStatusServiceUnavailable = -5000, // no world
    kNCStatusServerNotFound = -5001,
    kNCStatusShareNotFound = -5002,
    kNCStatusAuthenticationFailed = -5003,
    kNCStatusNoUI = -5004,          // the request needs the sign-in dialog and none is there or allowed
    kNCStatusNoSuchSession = -5005, // unknown, closed or still opening
    kNCStatusAccessDenied = -5006,  // the account has no access to the share
    kNCStatusProtocolNotSupported = -5007,
    kNCStatusInvalidURL = -5008,
    kNCStatusWorldUnreadable = -5009, // a damaged server file
    kNCStatusMountFailed = -5010,     // the mount could not be written (the world's files)
    kNCStatusNotMounted = -5011,
    kNCStatusBusy = -5012,            // the session has a request pending
    kNCStatusShareUnreadable = -5013, // the share's contents cannot be read
    kNCStatusInvalidMountPath = -5014,
    kNCStatusNotSupported = -5015, // the share does not allow the setting
    kNCStatusMountInUse = -5016,   // files on the mount are open: it stays
};

// For logs: "-5003 (kNCStatusAuthenticationFailed): the user name or password is wrong".
std::string NCStatusDescription(int32_t status);

// Session options.
inline constexpr char kNCForceNewSessionKey[] = "ForceNewSession"; // Boolean; every session is new here
inline constexpr char kNCUIOptionKey[] = "UIOption";               // string:
inline constexpr char kNCUIOptionNoUI[] = "NoUI";            //   credentials from the URL, never a dialog
inline constexpr char kNCUIOptionForceUI[] = "ForceUI";      //   always the dialog (the default)
inline constexpr char kNCAuthTypeKey[] = "AuthType";         // string, recorded
inline constexpr char kNCPasswordOnlyKey[] = "PasswordOnly"; // Boolean: the dialog asks only for a password
// Session results.
inline constexpr char kNCUserNameKey[] = "UserName";
inline constexpr char kNCPasswordKey[] = "Password";
// Mount options.
inline constexpr char kNCMountFlagsKey[] = "MountFlags";     // integer
inline constexpr char kNCKeelsonMountKey[] = "KeelsonMount"; // Boolean
inline constexpr char kNCSoftMountKey[] = "SoftMount";       // Boolean
// Mount results.
inline constexpr char kNCMountPathKey[] = "MountPath";         // string: the mount point
inline constexpr char kNCMountedByUserKey[] = "MountedByUser"; // string: the account of the mount ("" guest)

inline constexpr std::string_view kNCDefaultRunLoopMode = "default";

using NCCallback = std::function<void(NCRequestID request, const kl::Dictionary& result, int32_t status)>;

// Opens a session with the URL's server (smb:// or quoin://). With UIOption NoUI the URL's user and
// password are checked (none: a guest session); otherwise the sign-in dialog asks, up to three times.
// Faults (service NetConnect): openSession.start, openSession.
int32_t NCOpenSessionAsync(const kl::URL& url, kl::Executor& runLoop, std::string_view mode,
                           const kl::Dictionary& options, NCCallback callback, NCRequestID* requestID);

// Mounts a share of the session's server at a new folder of the world's mounts/ (or at `mountPath`, a
// missing folder directly in mounts/). An account without access gets the dialog again when the session was
// opened with it. A share mounted already answers 17 with its mount path and user.
// Faults: mount.start, mount.
int32_t NCMountAsync(NCRequestID session, std::string_view shareName,
                     const std::optional<std::string>& mountPath, const kl::Dictionary& options,
                     kl::Executor& runLoop, std::string_view mode, NCCallback callback);

// Ends the session and whatever it has pending: no callback of it comes afterwards, an open dialog is
// dismissed. Mounts it made stay mounted. Fault: closeSession.
int32_t NCCloseSessionAsync(NCRequestID session, kl::Executor& runLoop, std::string_view mode);

// The shares of the session's server that its account may use: the world's records, or the machine's server
// asked. Blocks; call it off the main thread on the machine.
int32_t NCCopyShareList(NCRequestID session, std::vector<std::string>& shares);

// What the world knows about a mounted share.
struct NCMountInfo {
    std::string host;
    std::string serverName;
    kl::world::ServerRecord::Kind serverKind = kl::world::ServerRecord::Kind::FileServer;
    std::string macAddress;
    std::string shareName;
    std::string user;
    std::string scheme;
    kl::world::AccessRight access = kl::world::AccessRight::ReadWrite;
    bool supportsBackupDiskImages = false;
    bool reconnectConfigurable = false;
    std::filesystem::path mountPoint;
    kl::URL remountURL = kl::URL::fileURL("/"); // scheme://[user@]host/share, never with a password
    // On the machine: the user whose FUSE mount it is (only that user can reach it), and its device.
    std::optional<uid_t> owner;
    dev_t device = 0;
};
// The share mounted at the path (a trailing "/" does not matter); nullopt otherwise.
std::optional<NCMountInfo> NCMountInfoForPath(const std::filesystem::path& mountPoint);

// Unmounts the share mounted at the path: its contents go back to the share's store. Fault: unmount.
int32_t NCUnmount(const std::filesystem::path& mountPoint, uint32_t flags = 0);

// Whether the mount allows reading, writing and appending (as its account's rights say, and as the folder
// itself allows). Fault: checkAccess (answers false).
enum : uint32_t { kNCAccessRead = 1, kNCAccessWrite = 2, kNCAccessAppend = 4 };
bool NCCheckAccess(const std::filesystem::path& mountPoint, uint32_t rights);

// Sets the SMB reconnect behaviour of a mount: kNCStatusNotSupported when the share does not allow it.
// Fault: configureReconnect.
int32_t NCConfigureReconnect(const std::filesystem::path& mountPoint, bool disablePrimaryReconnect,
                             bool disableNetworkQoS);
