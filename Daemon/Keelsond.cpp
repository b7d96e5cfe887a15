/*
 * Joins the backup daemon, the privileged operations and the socket server into one service, and
 * decides whose requests are carried out. start builds the server last, because its handler calls
 * into the other parts, and the destructor takes it down before them. Each message passes through
 * handleMessage, which parses it and hands it to the privileged operations or, on a machine after
 * a look at the sender's groups, to the daemon.
 */
#include "Daemon/Keelsond.h"

#include "Platform/Keelson/KLDaemonProtocol.h"
#include "Platform/Log/KLLogging.h"
#include "Platform/Services/World/World.h"

#include <algorithm>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

namespace kl::daemon {

namespace {
constexpr char kLogKey[] = "keelsond";
} // namespace

std::vector<uid_t> Keelsond::admittedUsers(const world::World& world) {
    std::vector<uid_t> users{0};
    struct stat info {};
    // If the folder cannot be examined, only root is admitted. A folder owned by root adds
    // nothing, as 0 is already listed.
    if (::stat(world.root().c_str(), &info) == 0 && info.st_uid != 0)
        users.push_back(info.st_uid);
    return users;
}

bool Keelsond::isMachineAdministrator(uid_t uid) {
    return uid == 0 ||
           isInGroups(uid, std::vector<std::string>(std::begin(kMachineGroups), std::end(kMachineGroups)));
}

// Group names are turned into ids and compared with the user's. A failed lookup of the user gives
// false, so errors never grant membership.
bool Keelsond::isInGroups(uid_t uid, const std::vector<std::string>& names) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* user = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &user) != 0 || !user)
        return false;
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    // When 64 entries are too few, the call fails and leaves the number needed in `count`: a user
    // in 70 groups gets a second call with room for 70.
    if (::getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        if (::getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0)
            return false;
    }
    // Cuts the list to the groups found. For a user in 3 groups the other 61 entries are still 0,
    // which would match root's group.
    groups.resize(static_cast<size_t>(count));
    for (const std::string& name : names) {
        std::vector<char> groupBuffer(16384);
        group found{};
        group* result = nullptr;
        if (::getgrnam_r(name.c_str(), &found, groupBuffer.data(), groupBuffer.size(), &result) == 0 &&
            result && std::find(groups.begin(), groups.end(), result->gr_gid) != groups.end())
            return true;
    }
    return false;
}

IPCServer::Admit Keelsond::admission(const world::World& world) {
    if (world.isMachine())
        return [](const IPCPeerCredentials&) { return true; };
    return IPCServer::admitRootAnd(admittedUsers(world));
}

std::unique_ptr<Keelsond> Keelsond::start(std::shared_ptr<world::World> world,
                                          std::unique_ptr<IPCListener> listener, Error* error,
                                          std::vector<std::filesystem::path> machineFolders,
                                          std::shared_ptr<PeerAuthorizer> authorizer) {
    auto keelsond = std::unique_ptr<Keelsond>(new Keelsond());
    auto admit = admission(*world);
    keelsond->_world = world;
    if (!authorizer)
        authorizer = std::make_shared<PolkitPeerAuthorizer>();
    // Kept before the move below, which leaves `authorizer` empty.
    keelsond->_authorizer = authorizer;
    keelsond->_privileged = std::make_unique<PrivilegedOperations>(
        PrivilegedOperations::Options{world, std::move(authorizer), nullptr, nullptr});
    BackupDaemon::Options options{world};
    options.machineFolders = std::move(machineFolders);
    keelsond->_daemon = std::make_unique<BackupDaemon>(std::move(options));
    // Nothing is served yet at this point, so a daemon that cannot start never takes a request.
    if (!keelsond->_daemon->start(error))
        return nullptr;
    // The handler holds a plain pointer, which relies on the destructor releasing the server
    // before the parts the handler uses.
    Keelsond* raw = keelsond.get();
    keelsond->_server = IPCServer::start(std::move(listener), std::move(admit),
                                         [raw](const Dictionary& message, const IPCPeerCredentials& peer) {
                                             return raw->handleMessage(message, peer);
                                         });
    return keelsond;
}

Keelsond::~Keelsond() {
    // The running backup is told first, so that it winds down while the clients are let go; a client still
    // waiting is closed at once, not at its deadline.
    if (_daemon)
        _daemon->beginStopping();
    _server.reset();
    _daemon.reset();
    _privileged.reset();
}

std::optional<Dictionary> Keelsond::handleMessage(const Dictionary& message, const IPCPeerCredentials& peer) {
    Error error;
    const auto request = parseDaemonRequest(message, &error);
    if (!request) {
        // The message's values are not logged: a malformed one may carry anything.
        KL_LOG_MESSAGE(1, kLogKey, "Refused a message from process %d: %@", static_cast<int64_t>(peer.pid),
                       error.localizedDescription());
        // A privileged request's sender waits for a reply that says why.
        return PrivilegedOperations::malformedReply(message.value(kBackupMessageIdIPCKey).uint64(),
                                                    error.localizedDescription());
    }
    // Comes before the group check, so membership in an administrators' group does not decide
    // these requests: the privileged operations do, with the peer's credentials.
    if (isPrivileged(*request))
        return _privileged->handle(*request, peer);
    // The user database is asked once per request: it may be a network service.
    if (_world->isMachine() && !isMachineAdministrator(peer.uid)) {
        // Only on a machine, since on a world the admission has already limited peers to root and
        // the owner.
        if (const auto* validate = std::get_if<ValidatePasswordRequest>(&*request)) {
            // A pane that is not root checks the image on its own share mount, as polkit allows.
            if (const auto why = _authorizer->authorize(peer)) {
                KL_LOG_MESSAGE(1, kLogKey, "Refused %@ from process %d: %@", describeRequest(*request),
                               static_cast<int64_t>(peer.pid), *why);
                // The refusal is sent as a password check result, so the client waiting for one
                // gets its answer.
                return BackupDaemon::passwordCheckReply(static_cast<int32_t>(kKeelsondResultNotPermitted));
            }
            return BackupDaemon::passwordCheckReply(
                _daemon->validateDiskImagePassword(validate->diskImagePath, peer, true));
        }
        KL_LOG_MESSAGE(1, kLogKey, "Refused %@ from process %d: uid %d administers no backups",
                       describeRequest(*request), static_cast<int64_t>(peer.pid),
                       static_cast<int64_t>(peer.uid));
        // Start, stop and health check requests end here without a reply; the log line is what
        // tells of the refusal.
        return std::nullopt;
    }
    return _daemon->handle(*request, &peer);
}

} // namespace kl::daemon
