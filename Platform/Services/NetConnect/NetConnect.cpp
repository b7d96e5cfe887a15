/*
 * Carries out the NetConnect calls: opening and closing sessions, mounting shares, and answering
 * questions about mounts. The installed back end answers when there is one; otherwise the current
 * world's server records do. The asynchronous calls check their arguments on the caller's thread
 * and return a status, then work on the concurrent pool, show dialogs on the request's run loop,
 * and end in finish(), which queues the callback there. A session must be open, with no request
 * pending, before it can mount. In a world, mounting moves the share's folder into the mounts
 * directory and unmounting moves it back, with the server record saved after each move.
 */
#include "Platform/Services/NetConnect/NetConnect.h"

#include "Platform/Log/KLLog.h"
#include "Platform/Runtime/ConcurrentPool.h"
#include "Platform/Services/NetConnect/NetBackend.h"
#include "Platform/Services/World/DiskModel.h"
#include "Platform/Services/World/WorldError.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace kl;
using namespace kl::world;

namespace {

// Tag of the log messages below.
constexpr std::string_view kLogTag = "NetConnect";
constexpr char kFaultService[] = "NetConnect";
// Dialogs shown per request. Sign-in and mounting each count from 1, so a mount after a difficult
// sign-in has its full number again.
constexpr int kMaximumAttempts = 3;

struct StatusText {
    int32_t status;
    std::string_view name;
    std::string_view text;
};
// Searched by NCStatusDescription. A status without a row here is described as unknown, so a new
// status needs a row as well as its constant.
constexpr StatusText kStatusTexts[] = {
    {kNCStatusOK, "kNCStatusOK", "no error"},
    {kNCStatusAlreadyMounted, "kNCStatusAlreadyMounted", "the share is already mounted"},
    {kNCStatusUserCancelled, "kNCStatusUserCancelled", "the user cancelled"},
    {kNCStatusServiceUnavailable, "kNCStatusServiceUnavailable", "no world to connect in"},
    {kNCStatusServerNotFound, "kNCStatusServerNotFound", "no such server"},
    {kNCStatusShareNotFound, "kNCStatusShareNotFound", "no such share"},
    {kNCStatusAuthenticationFailed, "kNCStatusAuthenticationFailed", "the user name or password is wrong"},
    {kNCStatusNoUI, "kNCStatusNoUI", "the sign-in dialog is needed but not available"},
    {kNCStatusNoSuchSession, "kNCStatusNoSuchSession", "no such open session"},
    {kNCStatusAccessDenied, "kNCStatusAccessDenied", "the account has no access to the share"},
    {kNCStatusProtocolNotSupported, "kNCStatusProtocolNotSupported",
     "the server or share does not offer the protocol"},
    {kNCStatusInvalidURL, "kNCStatusInvalidURL", "the URL names no server"},
    {kNCStatusWorldUnreadable, "kNCStatusWorldUnreadable", "the server's description is damaged"},
    {kNCStatusMountFailed, "kNCStatusMountFailed", "the mount could not be written"},
    {kNCStatusNotMounted, "kNCStatusNotMounted", "nothing is mounted there"},
    {kNCStatusBusy, "kNCStatusBusy", "the session has a request pending"},
    {kNCStatusShareUnreadable, "kNCStatusShareUnreadable", "the share's contents cannot be read"},
    {kNCStatusInvalidMountPath, "kNCStatusInvalidMountPath", "the requested mount path cannot be used"},
    {kNCStatusNotSupported, "kNCStatusNotSupported", "the share does not allow this setting"},
    {kNCStatusMountInUse, "kNCStatusMountInUse", "files on the mount are in use"},
};

// Held only while the prompt's pointer is copied or replaced, not while the prompt is being used.
std::mutex& promptMutex() {
    static std::mutex mutex;
    return mutex;
}
std::shared_ptr<SignInPrompt>& installedPrompt() {
    static std::shared_ptr<SignInPrompt> prompt;
    return prompt;
}

// One session: what it was opened with and who it signed in as. The password lives here only, in memory,
// for the life of the session.
struct Session {
    NCRequestID id = 0;
    std::shared_ptr<World> world;            // a world's session, or
    std::shared_ptr<nc::NetBackend> backend; // the machine's
    URL url = URL::fileURL("/");
    Executor* runLoop = nullptr; // guarded by the mutex once the session is shared
    // Like the id, world, back end and URL, these two flags are set before the session is shared
    // and not changed afterwards, which is why they are read without the mutex.
    bool uiAllowed = true;
    bool passwordOnly = false;

    // Guards the fields below as well as runLoop. It is not recursive, so it must be released
    // before calling a callback, a prompt or the back end, as these may come back into NetConnect.
    std::mutex mutex;
    bool open = false;    // signed in
    bool pending = false; // a request is running
    // Goes from false to true once, in NCCloseSessionAsync. Work already under way is not
    // interrupted; it finds this flag when it is about to show a dialog, take an answer or deliver
    // a callback, and stops there.
    bool closed = false;
    bool promptShown = false;
    // Empty for a guest. Written after a successful sign-in, and again when the mount dialog
    // switches to another account.
    std::string user;
    std::string password;
};

std::mutex& sessionsMutex() {
    static std::mutex mutex;
    return mutex;
}
// A session stays here until NCCloseSessionAsync removes it, even when its sign-in failed, so a
// caller has to close failed sessions too. Jobs hold their own shared pointer and can outlast the
// entry.
std::map<NCRequestID, std::shared_ptr<Session>>& sessions() {
    static std::map<NCRequestID, std::shared_ptr<Session>> map;
    return map;
}
// Starts at 1 because NCOpenSessionAsync hands out 0 to mean that no session was made.
std::atomic<NCRequestID> nextRequestID{1};

std::shared_ptr<Session> findSession(NCRequestID id) {
    std::lock_guard lock(sessionsMutex());
    const auto it = sessions().find(id);
    return it == sessions().end() ? nullptr : it->second;
}

// The world's faults; a back end has none.
std::optional<int64_t> takeFault(const Session& session, std::string_view operation) {
    // A fault's value is used by the callers as the status to report, in place of doing the
    // operation.
    return session.world ? session.world->takeFault(kFaultService, operation) : std::nullopt;
}

// Loading records and asking a server can block, so those steps run here rather than on a caller's
// run loop.
void onPool(std::function<void()> work) {
    ConcurrentPool::shared().enqueue(Job(std::move(work)));
}

// Delivers the request's one callback on its run loop, unless the session was closed meanwhile.
void finish(const std::shared_ptr<Session>& session, const NCCallback& callback, int32_t status,
            Dictionary result, bool opened) {
    {
        // The state changes before the callback is queued, so a callback that starts a mount at
        // once finds the session open and not busy. It also means another thread's request can be
        // accepted before this callback has run.
        std::lock_guard lock(session->mutex);
        session->pending = false;
        if (opened)
            session->open = true;
    }
    session->runLoop->enqueue(Job([session, callback, status, result = std::move(result)] {
        {
            // Checked on the run loop just before delivery, since the session may be closed while
            // this job waits in the queue. The lock ends before the callback, which may itself
            // mount or close and so need the same mutex.
            std::lock_guard lock(session->mutex);
            if (session->closed)
                return;
        }
        callback(session->id, result, status);
    }));
}

// Only a record that does not exist means an unknown server; every other load error is reported as
// a damaged description.
int32_t statusForLoad(const Error& error) {
    return error.is(kWorldErrorDomain, WorldErrorCode::NotFound) ? kNCStatusServerNotFound
                                                                 : kNCStatusWorldUnreadable;
}

// One share with the scheme is enough. A server without shares offers nothing, so opening a
// session with it ends in kNCStatusProtocolNotSupported.
bool serverOffers(const ServerRecord& server, const std::string& scheme) {
    for (const ShareRecord& share : server.shares)
        if (std::find(share.protocols.begin(), share.protocols.end(), scheme) != share.protocols.end())
            return true;
    return false;
}

// 0 with the session's user set, or a status.
int32_t verify(const ServerRecord& server, bool passwordOnly, const std::string& user,
               const std::string& password, std::string& signedInUser) {
    // Either side can ask for password-only sign-in. The typed user name is then ignored: the
    // password is compared with the first account's, and that account becomes the session's user.
    // A server without accounts refuses.
    if (passwordOnly || server.passwordOnly) {
        if (server.accounts.empty() || !server.accounts.front().password.matches(password))
            return kNCStatusAuthenticationFailed;
        signedInUser = server.accounts.front().user;
        return 0;
    }
    // Both fields must be empty for a guest. An empty name with a password goes on to the account
    // lookup like any other name.
    if (user.empty() && password.empty()) {
        signedInUser.clear(); // a guest; the shares' guest access decides
        return 0;
    }
    const AccountRecord* account = server.account(user);
    if (!account || !account->password.matches(password))
        return kNCStatusAuthenticationFailed;
    signedInUser = user;
    return 0;
}

using AnswerHandler = std::function<void(std::optional<SignInAnswer>)>;

// Shows the dialog on the run loop; the answer is handled on the pool.
void ask(const std::shared_ptr<Session>& session, SignInRequest request, AnswerHandler handle) {
    Executor* runLoop = nullptr;
    {
        std::lock_guard lock(session->mutex);
        runLoop = session->runLoop;
    }
    runLoop->enqueue(Job([session, request = std::move(request), handle = std::move(handle)] {
        // Fetched when the dialog is due, because the prompt may have been replaced or removed
        // while this job was queued. Without one the handler gets no answer, which its callers
        // report as a cancelled sign-in.
        const auto prompt = NCSignInPrompt();
        {
            std::lock_guard lock(session->mutex);
            if (session->closed)
                return;
            // Set before the prompt is called, so that a close arriving while the dialog is coming
            // up knows there is one to dismiss.
            session->promptShown = prompt != nullptr;
        }
        if (!prompt) {
            onPool([handle] { handle(std::nullopt); });
            return;
        }
        // Shared by the copies of the answer callback. exchange returns the previous value: false
        // for the first answer, which goes on, and true for a later one, which is dropped. Without
        // it a second answer would run the handler again and could finish the request twice.
        auto answered = std::make_shared<std::atomic<bool>>(false);
        prompt->promptForSignIn(request, [session, handle, answered](std::optional<SignInAnswer> answer) {
            if (answered->exchange(true)) {
                KLLog::error(kLogTag, "A sign-in dialog answered twice; the second answer is ignored.");
                return;
            }
            {
                // After a close the answer is dropped without calling the handler, so the request
                // ends with no callback. This also covers an answer that a prompt gives because it
                // was dismissed.
                std::lock_guard lock(session->mutex);
                session->promptShown = false;
                if (session->closed)
                    return;
            }
            onPool([handle, answer = std::move(answer)] { handle(answer); });
        });
    }));
}

// Who checks a sign-in: the world's records or the machine's server.
struct SignInTarget {
    // The name and flag are for the dialog; verify already holds everything else it needs, so the
    // retry loop is the same for both kinds of server.
    std::string displayName;
    bool passwordOnly = false;
    std::function<int32_t(const std::string& user, const std::string& password, std::string& signedInUser)>
        verify;
};

// The record is captured by value, so the attempts of one sign-in are all checked against the
// accounts as they were when the record was loaded. Only the session's flag is passed on, because
// verify() adds the server's own.
SignInTarget worldTarget(const std::shared_ptr<Session>& session, const ServerRecord& server) {
    const bool passwordOnly = session->passwordOnly;
    return {
        server.displayName, server.passwordOnly,
        [server, passwordOnly](const std::string& user, const std::string& password, std::string& signedIn) {
            return verify(server, passwordOnly, user, password, signedIn);
        }};
}

// The two password-only flags are combined here, unlike in worldTarget, because the back end's
// signIn takes a single flag. The closure shares ownership of the back end, so replacing the
// current one does not disturb a sign-in under way.
SignInTarget backendTarget(const std::shared_ptr<Session>& session, const nc::NetBackend::ServerInfo& info) {
    const auto backend = session->backend;
    const URL url = session->url;
    const bool passwordOnly = session->passwordOnly || info.passwordOnly;
    return {info.displayName, info.passwordOnly,
            [backend, url, passwordOnly](const std::string& user, const std::string& password,
                                         std::string& signedIn) {
                return backend->signIn(url, passwordOnly, user, password, signedIn);
            }};
}

// Shows one dialog and, when the account is refused, calls itself with the next attempt number,
// the name just typed and a message to show. Each round is a new job, so the stack does not grow.
void signIn(std::shared_ptr<Session> session, SignInTarget server, std::string suggestedUser, int attempt,
            std::optional<std::string> problem, NCCallback callback) {
    SignInRequest request{session->id, session->url,  server.displayName,
                          "",          suggestedUser, session->passwordOnly || server.passwordOnly,
                          attempt,     problem};
    // Tested before asking so that a missing prompt is reported as kNCStatusNoUI; ask() would turn
    // it into a cancelled sign-in.
    const bool havePrompt = NCSignInPrompt() != nullptr;
    if (!havePrompt) {
        finish(session, callback, kNCStatusNoUI, {}, false);
        return;
    }
    ask(session, std::move(request),
        [session, server, attempt, callback](std::optional<SignInAnswer> answer) {
            if (!answer) {
                finish(session, callback, kNCStatusUserCancelled, {}, false);
                return;
            }
            std::string user;
            if (const int32_t status = server.verify(answer->user, answer->password, user)) {
                // Only a refused account is asked again; a server that went away ends the sign-in.
                if (status != kNCStatusAuthenticationFailed) {
                    finish(session, callback, status, {}, false);
                    return;
                }
                // With a maximum of 3, refusals at attempts 1 and 2 bring up another dialog, and a
                // refusal at attempt 3 ends the request.
                if (attempt >= kMaximumAttempts) {
                    finish(session, callback, kNCStatusAuthenticationFailed, {}, false);
                    return;
                }
                signIn(session, server, answer->user, attempt + 1,
                       "The user name or password you entered isn’t correct. Try again.", callback);
                return;
            }
            {
                // Stored before finish() marks the session open, so a mount started from the
                // callback already finds the account.
                std::lock_guard lock(session->mutex);
                session->user = user;
                session->password = answer->password;
            }
            finish(session, callback, 0,
                   Dictionary{{kNCUserNameKey, user}, {kNCPasswordKey, answer->password}}, true);
        });
}

// Credentials from the URL (NoUI), or the dialog; the same steps for a world and the machine.
void signInWith(std::shared_ptr<Session> session, SignInTarget target, NCCallback callback) {
    if (!session->uiAllowed) {
        // Parts absent from the URL become empty strings, so in a world a URL without credentials
        // signs in as a guest, unless password-only sign-in applies. There is no second attempt on
        // this path.
        const std::string user = session->url.user().value_or("");
        const std::string password = session->url.password().value_or("");
        std::string signedIn;
        if (const int32_t status = target.verify(user, password, signedIn)) {
            finish(session, callback, status, {}, false);
            return;
        }
        {
            std::lock_guard lock(session->mutex);
            session->user = signedIn;
            session->password = password;
        }
        finish(session, callback, 0, Dictionary{{kNCUserNameKey, signedIn}, {kNCPasswordKey, password}},
               true);
        return;
    }
    signIn(session, std::move(target), session->url.user().value_or(""), 1, std::nullopt,
           std::move(callback));
}

void openSession(std::shared_ptr<Session> session, NCCallback callback) {
    if (const auto fault = takeFault(*session, "openSession")) {
        finish(session, callback, static_cast<int32_t>(*fault), {}, false);
        return;
    }
    if (session->backend) {
        nc::NetBackend::ServerInfo info;
        // Asked before any dialog, so a server that cannot be reached, or a scheme the back end
        // does not speak, ends the request without troubling the user for a password.
        if (const int32_t status = session->backend->describeServer(session->url, info)) {
            finish(session, callback, status, {}, false);
            return;
        }
        signInWith(session, backendTarget(session, info), std::move(callback));
        return;
    }
    Error error;
    // The host is present and well formed because NCOpenSessionAsync refuses other URLs before it
    // creates a session.
    auto server = loadServer(*session->world, *session->url.host(), &error);
    if (!server) {
        KLLog::error(kLogTag, "Server not read: " + error.localizedDescription());
        finish(session, callback, statusForLoad(error), {}, false);
        return;
    }
    if (!serverOffers(*server, session->url.scheme())) {
        finish(session, callback, kNCStatusProtocolNotSupported, {}, false);
        return;
    }
    signInWith(session, worldTarget(session, *server), std::move(callback));
}

// Moves the share's contents to a new mount point and records the mount; a status.
int32_t mountShare(const World& world, const std::string& host, const std::string& shareName,
                   const std::string& user, const std::string& scheme,
                   const std::optional<std::string>& mountPath, Dictionary& result) {
    Error error;
    // Held to the end of the function, so that the check for an existing mount, the move and the
    // save act as one step among those who take this lock. The record is loaded again below
    // because mount() read its copy without the lock.
    const auto held = world.lock(&error);
    if (!held)
        return kNCStatusMountFailed;
    auto server = loadServer(world, host, &error);
    if (!server)
        return statusForLoad(error);
    ShareRecord* share = server->share(shareName);
    if (!share)
        return kNCStatusShareNotFound;
    // Applies whoever mounted the share. The result still names the mount point and its user, so a
    // caller can go on with the existing mount.
    if (share->mount) {
        result = Dictionary{{kNCMountPathKey, shareMountPoint(world, *share).string()},
                            {kNCMountedByUserKey, share->mount->user}};
        return kNCStatusAlreadyMounted;
    }
    const fs::path store = shareStorePath(world, host, shareName);
    std::error_code code;
    if (!fs::is_directory(store, code) || ::access(store.c_str(), R_OK | X_OK) != 0)
        return kNCStatusShareUnreadable;
    std::string mountName;
    if (mountPath) {
        // The path must be a new name directly inside the mounts directory. A deeper path fails
        // the parent test, and so does a trailing slash: the parent of “Data/” is “Data” itself,
        // not the mounts directory.
        const fs::path wanted(*mountPath);
        if (wanted.parent_path().lexically_normal() != world.mountsDirectory().lexically_normal() ||
            !isValidVolumeName(wanted.filename().string()) || fs::exists(wanted, code))
            return kNCStatusInvalidMountPath;
        mountName = wanted.filename().string();
    } else {
        mountName = shareName;
        // Tries the plain name first, then numbers from 1: if “Data” and “Data 1” both exist, the
        // share is mounted as “Data 2”.
        for (int suffix = 1; fs::exists(world.mountsDirectory() / mountName, code); ++suffix)
            mountName = shareName + " " + std::to_string(suffix);
    }
    const fs::path mountPoint = world.mountsDirectory() / mountName;
    // Moves the folder itself rather than copying it, so while a share is mounted its contents are
    // not at the store path. A rename does not work across file systems, so both places have to be
    // on the same one.
    fs::rename(store, mountPoint, code);
    if (code) {
        KLLog::error(kLogTag, "Could not mount “" + shareName + "”: " + code.message());
        return kNCStatusMountFailed;
    }
    // The access is fixed at mount time. NCMountInfoForPath and NCCheckAccess read it from this
    // record and do not work it out again from the share's accounts.
    share->mount = ShareMountRecord{mountName, user, scheme, share->accessFor(user)};
    if (!saveServer(world, *server, &error)) {
        KLLog::error(kLogTag, "Mount not recorded: " + error.localizedDescription());
        // Without a saved record the folder would sit in the mounts directory with no mount known
        // for it, so the move is undone.
        fs::rename(mountPoint, store, code);
        return kNCStatusMountFailed;
    }
    result = Dictionary{{kNCMountPathKey, mountPoint.string()}, {kNCMountedByUserKey, user}};
    return 0;
}

// Declared ahead because askForAnotherAccount and mount call each other.
void mount(std::shared_ptr<Session> session, std::string shareName, std::optional<std::string> mountPath,
           int attempt, NCCallback callback);

// The mount dialog: the session's account may not use the share, another account may.
void askForAnotherAccount(std::shared_ptr<Session> session, SignInTarget target, std::string shareName,
                          std::optional<std::string> mountPath, std::string user, int attempt,
                          NCCallback callback) {
    SignInRequest request{session->id,
                          session->url,
                          target.displayName,
                          shareName,
                          user,
                          session->passwordOnly || target.passwordOnly,
                          attempt,
                          "“" + (user.empty() ? std::string("Guest") : user) + "” can’t access “" +
                              shareName + "”. Sign in as another user."};
    ask(session, std::move(request),
        [session, target, shareName, mountPath, attempt, callback](std::optional<SignInAnswer> answer) {
            if (!answer) {
                finish(session, callback, kNCStatusUserCancelled, {}, false);
                return;
            }
            std::string signedIn;
            // A refused account is not reported here. The session keeps its previous user, so the
            // mount() below is denied again and shows the next dialog, until the attempts run out.
            if (target.verify(answer->user, answer->password, signedIn) == 0) {
                std::lock_guard lock(session->mutex);
                session->user = signedIn;
                session->password = answer->password;
            }
            mount(session, shareName, mountPath, attempt + 1, callback);
        });
}

void mountOnBackend(std::shared_ptr<Session> session, std::string shareName,
                    std::optional<std::string> mountPath, int attempt, NCCallback callback) {
    std::string user, password;
    {
        // Copied so that the mutex is not held during the back end's mount, which may block on the
        // server. Read afresh on each attempt, since the dialog may have changed the account.
        std::lock_guard lock(session->mutex);
        user = session->user;
        password = session->password;
    }
    Dictionary result;
    const int32_t status =
        session->backend->mount(session->url, shareName, user, password, mountPath, result);
    // Attempts 1 to 3 can each show a dialog; a fourth denial is reported as it stands. If the
    // server cannot be described for the dialog, the request also ends with the original denial.
    if (status == kNCStatusAccessDenied && session->uiAllowed && NCSignInPrompt() &&
        attempt <= kMaximumAttempts) {
        nc::NetBackend::ServerInfo info;
        if (session->backend->describeServer(session->url, info) == 0) {
            askForAnotherAccount(session, backendTarget(session, info), shareName, mountPath, user, attempt,
                                 callback);
            return;
        }
    }
    // The result is passed on with a failing status too, because an existing mount is described in
    // it.
    finish(session, callback, status, std::move(result), false);
}

void mount(std::shared_ptr<Session> session, std::string shareName, std::optional<std::string> mountPath,
           int attempt, NCCallback callback) {
    // Only the first pass takes a fault, so a retry after the dialog does not use up one meant for
    // a later request.
    if (attempt == 1)
        if (const auto fault = takeFault(*session, "mount")) {
            finish(session, callback, static_cast<int32_t>(*fault), {}, false);
            return;
        }
    if (session->backend) {
        mountOnBackend(std::move(session), std::move(shareName), std::move(mountPath), attempt,
                       std::move(callback));
        return;
    }
    Error error;
    auto server = loadServer(*session->world, *session->url.host(), &error);
    if (!server) {
        finish(session, callback, statusForLoad(error), {}, false);
        return;
    }
    const ShareRecord* share = server->share(shareName);
    if (!share) {
        finish(session, callback, kNCStatusShareNotFound, {}, false);
        return;
    }
    const std::string scheme = session->url.scheme();
    if (std::find(share->protocols.begin(), share->protocols.end(), scheme) == share->protocols.end()) {
        finish(session, callback, kNCStatusProtocolNotSupported, {}, false);
        return;
    }
    std::string user;
    {
        std::lock_guard lock(session->mutex);
        user = session->user;
    }
    // A share that is already mounted goes on even without access, so that mountShare can answer
    // kNCStatusAlreadyMounted with its path instead of a dialog appearing.
    if (share->accessFor(user) == AccessRight::None && !share->mount) {
        if (!session->uiAllowed || !NCSignInPrompt() || attempt > kMaximumAttempts) {
            finish(session, callback, kNCStatusAccessDenied, {}, false);
            return;
        }
        askForAnotherAccount(session, worldTarget(session, *server), shareName, mountPath, user, attempt,
                             callback);
        return;
    }
    Dictionary result;
    const int32_t status =
        mountShare(*session->world, server->host, shareName, user, scheme, mountPath, result);
    finish(session, callback, status, std::move(result), false);
}

// Holds its own copy of the record, as the list it was found in ends with findMount. The share is
// an index into that copy, which NCUnmount changes and saves.
struct MountPlace {
    ServerRecord server;
    size_t share = 0;
};

std::optional<MountPlace> findMount(const World& world, const fs::path& mountPoint) {
    const auto servers = loadServers(world);
    if (!servers)
        return std::nullopt;
    const fs::path wanted = mountPoint.lexically_normal();
    for (const ServerRecord& server : *servers)
        for (size_t i = 0; i < server.shares.size(); ++i) {
            if (!server.shares[i].mount)
                continue;
            const fs::path candidate = shareMountPoint(world, server.shares[i]).lexically_normal();
            // A normalized path keeps its trailing slash, and “Data” and “Data/” compare as
            // different paths, so both forms of the mount point are tried.
            if (candidate == wanted || candidate / "" == wanted)
                return MountPlace{server, i};
        }
    return std::nullopt;
}

} // namespace

void NCSetSignInPrompt(std::shared_ptr<SignInPrompt> prompt) {
    std::lock_guard lock(promptMutex());
    installedPrompt() = std::move(prompt);
}

std::shared_ptr<SignInPrompt> NCSignInPrompt() {
    std::lock_guard lock(promptMutex());
    return installedPrompt();
}

std::string NCStatusDescription(int32_t status) {
    // For example, 17 gives “17 (kNCStatusAlreadyMounted): the share is already mounted”. A number
    // not in the table keeps its value in the text, so a log line still shows it.
    for (const StatusText& text : kStatusTexts)
        if (text.status == status)
            return std::to_string(status) + " (" + std::string(text.name) + "): " + std::string(text.text);
    return std::to_string(status) + " (unknown network status)";
}

int32_t NCOpenSessionAsync(const URL& url, Executor& runLoop, std::string_view, const Dictionary& options,
                           NCCallback callback, NCRequestID* requestID) {
    // Cleared first, so that every early return leaves 0 here. A non-zero status means that no
    // session exists and the callback will not be called.
    if (requestID)
        *requestID = 0;
    // A back end takes precedence and the world is then not looked up, so a session has exactly
    // one of the two. It keeps that one for life, even if useNetBackend is called later.
    auto backend = nc::currentNetBackend();
    auto world = backend ? nullptr : World::current();
    if (!world && !backend)
        return kNCStatusServiceUnavailable;
    if (world)
        if (const auto fault = world->takeFault(kFaultService, "openSession.start"))
            return static_cast<int32_t>(*fault);
    if (!callback)
        return kNCStatusInvalidURL;
    if (url.scheme() != kSMBScheme && url.scheme() != kLegacyProtocolScheme)
        return kNCStatusProtocolNotSupported;
    if (!url.host() || !isValidHostName(*url.host()))
        return kNCStatusInvalidURL;
    auto session = std::make_shared<Session>();
    session->id = nextRequestID++;
    session->world = std::move(world);
    session->backend = std::move(backend);
    session->url = url;
    // Only the address is kept, so the caller's run loop must outlive the requests that use it.
    session->runLoop = &runLoop;
    const Value& ui = options.value(kNCUIOptionKey);
    // Only the exact NoUI value turns dialogs off; a missing option, another string or another
    // type leaves them allowed.
    session->uiAllowed = !(ui.string() && *ui.string() == kNCUIOptionNoUI);
    session->passwordOnly = options.value(kNCPasswordOnlyKey).boolean().value_or(false);
    session->pending = true;
    {
        std::lock_guard lock(sessionsMutex());
        sessions()[session->id] = session;
    }
    // Written before the work is queued, so the id is in place by the time the callback can run.
    if (requestID)
        *requestID = session->id;
    KLLog::debug(kLogTag, "Opening a session with " + url.description());
    onPool([session, callback = std::move(callback)] { openSession(session, callback); });
    return 0;
}

int32_t NCMountAsync(NCRequestID sessionID, std::string_view shareName,
                     const std::optional<std::string>& mountPath, const Dictionary&, Executor& runLoop,
                     std::string_view, NCCallback callback) {
    const auto session = findSession(sessionID);
    if (!session || !callback)
        return kNCStatusNoSuchSession;
    if (const auto fault = takeFault(*session, "mount.start"))
        return static_cast<int32_t>(*fault);
    {
        // Testing and setting pending under one lock lets just one of two simultaneous mounts
        // through; the other gets kNCStatusBusy. The run loop changes only after these tests, so a
        // refused call cannot redirect the running request's callback.
        std::lock_guard lock(session->mutex);
        if (!session->open || session->closed)
            return kNCStatusNoSuchSession;
        if (session->pending)
            return kNCStatusBusy;
        session->pending = true;
        session->runLoop = &runLoop; // this request's callback goes where its caller asked
    }
    onPool([session, share = std::string(shareName), mountPath, callback = std::move(callback)] {
        mount(session, share, mountPath, 1, callback);
    });
    return 0;
}

int32_t NCCloseSessionAsync(NCRequestID sessionID, Executor& runLoop, std::string_view) {
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(sessionsMutex());
        const auto it = sessions().find(sessionID);
        if (it == sessions().end())
            return kNCStatusNoSuchSession;
        session = it->second;
        // A fault leaves the session in the map, still open, so the close can be tried again.
        // Otherwise it is erased under the same lock as the lookup, and a second close finds no
        // session.
        if (const auto fault = takeFault(*session, "closeSession"))
            return static_cast<int32_t>(*fault);
        sessions().erase(it);
    }
    bool dismiss = false;
    {
        // Taken after the map's mutex is released; the two are not held together anywhere here, so
        // they need no locking order.
        std::lock_guard lock(session->mutex);
        session->closed = true;
        dismiss = session->promptShown;
        session->password.clear();
    }
    // Uses the run loop given to this call. The prompt is fetched again when the job runs, as it
    // may be gone by then.
    if (dismiss)
        runLoop.enqueue(Job([sessionID] {
            if (auto prompt = NCSignInPrompt())
                prompt->dismissSignIn(sessionID);
        }));
    return 0;
}

int32_t NCCopyShareList(NCRequestID sessionID, std::vector<std::string>& shares) {
    shares.clear();
    const auto session = findSession(sessionID);
    if (!session)
        return kNCStatusNoSuchSession;
    std::string user, password;
    {
        // A pending request does not matter here, so shares can be listed while a mount is
        // running. The call is synchronous and waits for the server when a back end answers.
        std::lock_guard lock(session->mutex);
        if (!session->open || session->closed)
            return kNCStatusNoSuchSession;
        user = session->user;
        password = session->password;
    }
    if (session->backend)
        return session->backend->shares(session->url, user, password, shares);
    Error error;
    const auto server = loadServer(*session->world, *session->url.host(), &error);
    if (!server)
        return statusForLoad(error);
    // Lists shares offering the session's scheme that the account may use. A mounted share is
    // listed even without access, matching mount(), which lets it through to report the existing
    // mount.
    for (const ShareRecord& share : server->shares)
        if (std::find(share.protocols.begin(), share.protocols.end(), session->url.scheme()) !=
                share.protocols.end() &&
            (share.accessFor(user) != AccessRight::None || share.mount))
            shares.push_back(share.name);
    return 0;
}

std::optional<NCMountInfo> NCMountInfoForPath(const fs::path& mountPoint) {
    if (const auto backend = nc::currentNetBackend())
        return backend->mountInfo(mountPoint);
    const auto world = World::current();
    if (!world)
        return std::nullopt;
    const auto place = findMount(*world, mountPoint);
    if (!place)
        return std::nullopt;
    const ShareRecord& share = place->server.shares[place->share];
    NCMountInfo info;
    info.host = place->server.host;
    info.serverName = place->server.displayName;
    info.serverKind = place->server.kind;
    info.macAddress = place->server.macAddress;
    info.shareName = share.name;
    info.user = share.mount->user;
    info.scheme = share.mount->scheme;
    info.access = share.mount->access;
    info.supportsBackupDiskImages = share.supportsBackupDiskImages;
    info.reconnectConfigurable = share.reconnectConfigurable;
    info.mountPoint = shareMountPoint(*world, share);
    // The user name is percent-encoded into the authority; the password never goes in.
    std::string encodedUser;
    // The bytes are unsigned because isalnum and the table index need non-negative values. For
    // “ann@home”, “@” is 0x40, giving the digits 4 and 0 and the result “ann%40home”; left as it
    // was, it could be taken for the end of the user part.
    for (unsigned char c : info.user) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            encodedUser += static_cast<char>(c);
        else {
            static constexpr char hex[] = "0123456789ABCDEF";
            encodedUser += '%';
            encodedUser += hex[c >> 4];
            encodedUser += hex[c & 15];
        }
    }
    // A guest has no user part, so the host follows the “://” directly.
    const std::string prefix =
        info.scheme + "://" + (encodedUser.empty() ? "" : encodedUser + "@") + info.host;
    if (auto remount = URL::parse(prefix + "/"))
        info.remountURL = remount->appendingPathComponent(info.shareName);
    return info;
}

int32_t NCUnmount(const fs::path& mountPoint, uint32_t flags) {
    if (const auto backend = nc::currentNetBackend())
        return backend->unmount(mountPoint, flags);
    const auto world = World::current();
    if (!world)
        return kNCStatusServiceUnavailable;
    if (const auto fault = world->takeFault(kFaultService, "unmount"))
        return static_cast<int32_t>(*fault);
    Error error;
    // Taken before findMount, so the record that is changed and saved below was read under the
    // same lock.
    const auto held = world->lock(&error);
    if (!held)
        return kNCStatusMountFailed;
    auto place = findMount(*world, mountPoint);
    if (!place)
        return kNCStatusNotMounted;
    ShareRecord& share = place->server.shares[place->share];
    const fs::path from = shareMountPoint(*world, share);
    const fs::path to = shareStorePath(*world, place->server.host, share.name);
    std::error_code code;
    fs::create_directories(to.parent_path(), code);
    // An empty folder at the store path is cleared to make room. One with contents is left alone,
    // and the rename then fails and is reported as kNCStatusMountFailed.
    if (fs::exists(to, code) && fs::is_empty(to, code))
        fs::remove(to, code);
    fs::rename(from, to, code);
    if (code) {
        KLLog::error(kLogTag, "Could not unmount “" + share.name + "”: " + code.message());
        return kNCStatusMountFailed;
    }
    share.mount.reset();
    if (!saveServer(*world, place->server, &error)) {
        // The saved record still says the share is mounted, so the folder goes back to where that
        // record points.
        fs::rename(to, from, code);
        return kNCStatusMountFailed;
    }
    return 0;
}

bool NCCheckAccess(const fs::path& mountPoint, uint32_t rights) {
    if (const auto backend = nc::currentNetBackend())
        return backend->checkAccess(mountPoint, rights) == 0;
    const auto world = World::current();
    if (!world || world->takeFault(kFaultService, "checkAccess"))
        return false;
    const auto info = NCMountInfoForPath(mountPoint);
    if (!info)
        return false;
    // Appending counts as writing. On a share mounted read-only, both are refused by the recorded
    // access, whatever the folder's own permissions say.
    const bool wantsWrite = rights & (kNCAccessWrite | kNCAccessAppend);
    if (info->access == AccessRight::None || (wantsWrite && info->access != AccessRight::ReadWrite))
        return false;
    int mode = 0;
    if (rights & kNCAccessRead)
        mode |= R_OK;
    if (wantsWrite)
        mode |= W_OK;
    // Search permission is always added, since the contents of a folder cannot be reached without
    // it. With rights of 0 this is the only permission tested.
    return ::access(info->mountPoint.c_str(), mode | X_OK) == 0;
}

int32_t NCConfigureReconnect(const fs::path& mountPoint, bool disablePrimaryReconnect,
                             bool disableNetworkQoS) {
    if (const auto backend = nc::currentNetBackend())
        return backend->configureReconnect(mountPoint, disablePrimaryReconnect, disableNetworkQoS);
    const auto world = World::current();
    if (!world)
        return kNCStatusServiceUnavailable;
    if (const auto fault = world->takeFault(kFaultService, "configureReconnect"))
        return static_cast<int32_t>(*fault);
    const auto info = NCMountInfoForPath(mountPoint);
    if (!info)
        return kNCStatusNotMounted;
    // Both conditions must hold for 0: a share that allows the setting but was mounted with the
    // other scheme still gives kNCStatusNotSupported.
    return info->reconnectConfigurable && info->scheme == kSMBScheme ? 0 : kNCStatusNotSupported;
}

namespace kl::nc {
namespace {
// A static inside a function is created on first use, so the slot is ready even when it is called
// during another file's static initialization.
std::mutex& backendMutex() {
    static std::mutex mutex;
    return mutex;
}
std::shared_ptr<NetBackend>& backendSlot() {
    static std::shared_ptr<NetBackend> backend;
    return backend;
}
} // namespace

// Affects sessions opened from now on and the calls that take a mount point. Sessions already open
// keep the back end, or world, they started with.
void useNetBackend(std::shared_ptr<NetBackend> backend) {
    std::lock_guard lock(backendMutex());
    backendSlot() = std::move(backend);
}

std::shared_ptr<NetBackend> currentNetBackend() {
    // Returns a shared pointer copied under the lock, so the back end stays alive for the caller's
    // use even if it is replaced meanwhile.
    std::lock_guard lock(backendMutex());
    return backendSlot();
}
} // namespace kl::nc
