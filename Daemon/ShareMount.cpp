#include "Daemon/ShareMount.h"

#include "Daemon/BackupError.h"
#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Foundation/Localization.h"
#include "Platform/Log/KLLogging.h"
#include "Platform/Runtime/ConcurrentPool.h"
#include "Platform/Services/Keychain/SystemKeychainConfig.h"
#include "Platform/Services/Keychain/Vault.h"
#include "Platform/Services/NetConnect/NetConnect.h"

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kl::daemon {

namespace fs = std::filesystem;

namespace {

constexpr char kLogKey[] = "ShareMount";
// A sign-in or mount without a dialog answers at once; one that has not answered by then is given up, so
// that the activity ends.
constexpr auto kReplyLimit = std::chrono::seconds(120);

// One NetConnect answer, waited for on the activity's thread (the callbacks come on the shared pool).
struct Reply {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    int32_t status = 0;
    std::string mountPath;
};

// The result of a session holds the password: only the status and the mount path are kept.
NCCallback deliverTo(std::shared_ptr<Reply> reply) {
    return [reply](NCRequestID, const Dictionary& result, int32_t status) {
        std::lock_guard lock(reply->mutex);
        reply->status = status;
        if (const std::string* path = result.value(kNCMountPathKey).string())
            reply->mountPath = *path;
        reply->done = true;
        reply->changed.notify_all();
    };
}

enum class Waited { Answered, Cancelled, TimedOut };

// `cancelled` null: the answer is waited for even when the activity is stopped meanwhile.
Waited waitFor(Reply& reply, const std::atomic<bool>* cancelled) {
    const auto deadline = std::chrono::steady_clock::now() + kReplyLimit;
    std::unique_lock lock(reply.mutex);
    while (!reply.done) {
        if (cancelled && cancelled->load())
            return Waited::Cancelled;
        if (std::chrono::steady_clock::now() >= deadline)
            return Waited::TimedOut;
        reply.changed.wait_for(lock, std::chrono::milliseconds(50));
    }
    return Waited::Answered;
}

// scheme://user:password@host/ for a session without a dialog. Its text holds the password: it goes to
// NetConnect and nowhere else (logs take description(), which masks it).
std::optional<URL> signInURL(const URL& shareURL, const std::string& user,
                             const std::optional<std::string>& password) {
    std::string host = shareURL.host().value_or("");
    if (host.find(':') != std::string::npos)
        host = "[" + host + "]";
    std::string credentials;
    if (!user.empty() || password) {
        credentials = URL::percentEncodedUserInfo(user);
        if (password)
            credentials += ":" + URL::percentEncodedUserInfo(*password);
        credentials += "@";
    }
    const std::string port = shareURL.port() ? ":" + std::to_string(*shareURL.port()) : std::string();
    return URL::parse(shareURL.scheme() + "://" + credentials + host + port + "/");
}

Error networkStatusError(int32_t status) {
    return kl_errorWithOSStatus(status);
}

} // namespace

std::unique_ptr<ShareMount> ShareMount::open(const std::optional<URL>& url, const WorldVolumes::Share& share,
                                             const std::string& displayName,
                                             const std::atomic<bool>& cancelled, Error* error) {
    const std::string& shareName = share.share.name;
    if (share.mountPoint)
        return std::unique_ptr<ShareMount>(new ShareMount(*share.mountPoint, false, shareName));

    auto fail = [&](Error failure) {
        if (error)
            *error = std::move(failure);
        return nullptr;
    };
    if (!url || !url->host() || url->host()->empty()) {
        KL_LOG_MESSAGE(1, kLogKey, "The share “%@” is not mounted and its record names no server", shareName);
        return fail(destinationUnavailableError(displayName));
    }
    // The URL names the account the share was set up with; without one it was mounted as a guest.
    const std::string user = url->user().value_or("");
    const bool passwordOnly = share.server.passwordOnly;
    std::optional<std::string> password;
    if (!user.empty() || passwordOnly) {
        const auto keychain = sharedSystemKeychainConfig();
        int32_t status = errVaultItemNotFound;
        password = keychain->passwordForServer(*url, user, &status);
        // The pane keys the sign-in by the share's remounting URL; a record that spells the same share
        // otherwise still finds it.
        const URL canonical =
            shareURL(url->scheme(), *url->host(), shareName,
                     user.empty() ? std::nullopt : std::optional<std::string_view>(user), url->port());
        if (!password && status == errVaultItemNotFound && canonical != *url)
            password = keychain->passwordForServer(canonical, user, &status);
        if (!password) {
            if (status == errVaultItemNotFound) {
                KL_LOG_MESSAGE(1, kLogKey,
                               "The share “%@” is not mounted and the system keychain holds no sign-in for "
                               "“%@” at %@",
                               shareName, user, url->description());
                return fail(shareSignInMissingError(displayName));
            }
            const Error keychainError = kl_errorWithOSStatus(status);
            KL_LOG_MESSAGE(1, kLogKey,
                           "The sign-in for the share “%@” cannot be read from the system keychain: %@",
                           shareName, keychainError.localizedDescription());
            return fail(destinationUnavailableError(displayName, &keychainError));
        }
    }

    std::optional<URL> session = signInURL(*url, user, password);
    password.reset();
    if (!session) {
        KL_LOG_MESSAGE(1, kLogKey, "No sign-in can be made for the share “%@” at %@", shareName,
                       url->description());
        return fail(destinationUnavailableError(displayName));
    }
    KL_LOG_MESSAGE(0, kLogKey, "Mounting the share “%@” for the backup: signing in to %@ without a dialog%@",
                   shareName, session->description(), passwordOnly ? " (password only)" : "");
    Dictionary options{{kNCUIOptionKey, kNCUIOptionNoUI}};
    if (passwordOnly)
        options.set(kNCPasswordOnlyKey, true);
    Executor& callbacks = ConcurrentPool::shared();
    NCRequestID sessionID = 0;
    const auto opened = std::make_shared<Reply>();
    int32_t status = NCOpenSessionAsync(*session, callbacks, kNCDefaultRunLoopMode, options,
                                        deliverTo(opened), &sessionID);
    session.reset();
    const auto closeSession = [&] {
        if (sessionID != 0)
            NCCloseSessionAsync(sessionID, callbacks, kNCDefaultRunLoopMode);
        sessionID = 0;
    };
    auto networkFailure = [&](int32_t failed, const char* step) {
        closeSession();
        const Error underlying = networkStatusError(failed);
        KL_LOG_MESSAGE(1, kLogKey, "%@ the share “%@” failed: %@", step, shareName,
                       NCStatusDescription(failed));
        if (failed == kNCStatusAuthenticationFailed || failed == kNCStatusAccessDenied)
            return fail(shareSignInRefusedError(displayName, &underlying));
        return fail(destinationUnavailableError(displayName, &underlying));
    };
    if (status != kNCStatusOK)
        return networkFailure(status, "Signing in to");
    switch (waitFor(*opened, &cancelled)) {
    case Waited::Cancelled:
        closeSession();
        KL_LOG_MESSAGE(0, kLogKey, "Stopped while signing in to the share “%@”", shareName);
        return fail(backupError(BackupErrorCode::Cancelled,
                                KLLocalizedString("The backup was stopped.", "Daemon: backup cancelled")));
    case Waited::TimedOut:
        closeSession();
        KL_LOG_MESSAGE(1, kLogKey, "Signing in to the share “%@” did not answer", shareName);
        return fail(destinationUnavailableError(displayName));
    case Waited::Answered:
        break;
    }
    if (opened->status != kNCStatusOK)
        return networkFailure(opened->status, "Signing in to");

    const auto mounted = std::make_shared<Reply>();
    status = NCMountAsync(sessionID, shareName, std::nullopt, Dictionary{{kNCKeelsonMountKey, true}},
                          callbacks, kNCDefaultRunLoopMode, deliverTo(mounted));
    if (status != kNCStatusOK)
        return networkFailure(status, "Mounting");
    // A stop is not honoured halfway through a mount: the share would stay mounted with nobody to unmount it.
    if (waitFor(*mounted, nullptr) != Waited::Answered) {
        closeSession();
        KL_LOG_MESSAGE(1, kLogKey, "Mounting the share “%@” did not answer", shareName);
        return fail(destinationUnavailableError(displayName));
    }
    closeSession();
    if ((mounted->status != kNCStatusOK && mounted->status != kNCStatusAlreadyMounted) ||
        mounted->mountPath.empty())
        return networkFailure(mounted->status != kNCStatusOK ? mounted->status : kNCStatusMountFailed,
                              "Mounting");
    const bool mountedHere = mounted->status == kNCStatusOK;
    std::unique_ptr<ShareMount> result(new ShareMount(mounted->mountPath, mountedHere, shareName));
    KL_LOG_MESSAGE(0, kLogKey, "%@ the share “%@” at “%@”", mountedHere ? "Mounted" : "Someone else mounted",
                   shareName, mounted->mountPath);
    if (cancelled) {
        KL_LOG_MESSAGE(0, kLogKey, "Stopped while mounting the share “%@”", shareName);
        result->unmount();
        return fail(backupError(BackupErrorCode::Cancelled,
                                KLLocalizedString("The backup was stopped.", "Daemon: backup cancelled")));
    }
    return result;
}

ShareMount::~ShareMount() {
    unmount();
}

void ShareMount::unmount() {
    if (!_mountedHere)
        return;
    _mountedHere = false;
    // A loop device detached over a file of the share lets go of it a moment later.
    int32_t status = NCUnmount(_mountPoint);
    for (int attempt = 0; status == kNCStatusMountInUse && attempt < 50; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        status = NCUnmount(_mountPoint);
    }
    if (status != kNCStatusOK)
        KL_LOG_MESSAGE(1, kLogKey, "Unmounting the share “%@” at “%@” failed: %@", _shareName,
                       _mountPoint.string(), NCStatusDescription(status));
    else
        KL_LOG_MESSAGE(0, kLogKey, "Unmounted the share “%@” that was mounted for the backup", _shareName);
}

} // namespace kl::daemon
