/*
 * Lists, signs in to and mounts SMB shares by running the keelson-smbfs helper, and finds servers
 * in a remembered list and through avahi-browse. A password travels to the helper through
 * spawnHelper, its answer comes back through readAnswer, and the errno in a failure line becomes a
 * status in statusForErrno. What is mounted is read from the system's mount table at each call;
 * State only maps mount points to the helper processes this object started, which it must end and
 * reap. Keeping a helper's owner pipe open keeps its mount alive. The remembered servers have a
 * file and a mutex of their own.
 */
#include "Platform/Services/NetConnect/MachineNetBackend.h"

#include "Platform/Foundation/AtomicFile.h"
#include "Platform/Foundation/MountTable.h"
#include "Platform/Foundation/PropertyList.h"
#include "Platform/Log/KLLog.h"
#include "Platform/Services/World/World.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <netdb.h>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kl::nc {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLogTag = "NetConnect";
// Compared exactly with the type in the mount table, so a mount of another type does not exist for
// unmount, mountInfo or checkAccess.
constexpr char kFileSystemType[] = "fuse.keelson-smb";
constexpr uint16_t kSMBPort = 445;
constexpr auto kMountPatience = 30s;
constexpr auto kConnectPatience = 5s;

// `signingIn` tells whether a share was named yet: without one, a missing thing is taken to be the
// server, so ENOENT gives kNCStatusServerNotFound, while for a mount it gives
// kNCStatusShareNotFound. EACCES likewise splits into a refused account and a refused share.
int32_t statusForErrno(int error, bool signingIn) {
    switch (error) {
    case 0:
        return 0;
    case EACCES:
    case EPERM:
        return signingIn ? kNCStatusAuthenticationFailed : kNCStatusAccessDenied;
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ETIMEDOUT:
    case ECONNRESET:
    case EPIPE:
        return kNCStatusServerNotFound;
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return signingIn ? kNCStatusServerNotFound : kNCStatusShareNotFound;
    default:
        return signingIn ? kNCStatusServerNotFound : kNCStatusMountFailed;
    }
}

// "127.0.0.1:4455" or "nas.local": the authority of the server's URLs, never with credentials.
std::string authority(const URL& url) {
    std::string host = url.host().value_or("");
    // An IPv6 host needs brackets, or its colons would run into the port: ::1 with port 4455
    // becomes [::1]:4455.
    if (host.find(':') != std::string::npos)
        host = "[" + host + "]";
    if (const auto port = url.port())
        host += ":" + std::to_string(*port);
    return host;
}

std::string serverURL(const URL& url) {
    return "smb://" + authority(url) + "/";
}

std::string shareURL(const URL& url, const std::string& share, const std::string& user) {
    return "smb://" + (user.empty() ? std::string() : URL::percentEncodedUserInfo(user) + "@") +
           authority(url) + "/" + URL::percentEncodedUserInfo(share);
}

// Tests only that something accepts a TCP connection; no SMB is spoken. Addresses are tried one
// after another and the patience is for each, so two that do not answer take up to 10 seconds.
bool reachable(const URL& url) {
    const std::string host = url.host().value_or("");
    if (host.empty())
        return false;
    const std::string port = std::to_string(url.port().value_or(kSMBPort));
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0)
        return false;
    bool connected = false;
    for (addrinfo* at = found; at && !connected; at = at->ai_next) {
        const int fd =
            ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, at->ai_protocol);
        if (fd < 0)
            continue;
        if (::connect(fd, at->ai_addr, at->ai_addrlen) == 0) {
            connected = true;
        } else if (errno == EINPROGRESS) {
            // A non-blocking connect is under way. poll returns when it has ended either way, so
            // SO_ERROR must be read to tell success (0) from, say, ECONNREFUSED. The patience
            // counts 5 seconds, times 1000 for poll's milliseconds.
            pollfd wait{fd, POLLOUT, 0};
            int error = 0;
            socklen_t length = sizeof error;
            connected = ::poll(&wait, 1, static_cast<int>(kConnectPatience.count() * 1000)) == 1 &&
                        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return connected;
}

struct MountEntry {
    fs::path mountPoint;
    std::string source;
    bool readOnly = false;
    std::optional<uid_t> owner; // the FUSE mount's user_id
    dev_t device = 0;
};

std::vector<MountEntry> ourMounts() {
    std::vector<MountEntry> mounts;
    for (auto& line : readMountTableLines()) {
        if (line.type != kFileSystemType)
            continue;
        MountEntry entry;
        entry.mountPoint = std::move(line.mountPoint);
        entry.source = std::move(line.source);
        entry.readOnly = hasMountOption(line.options, "ro");
        if (const std::string owner = mountOptionValue(line.superOptions, "user_id"); !owner.empty())
            entry.owner = static_cast<uid_t>(std::strtoul(owner.c_str(), nullptr, 10));
        entry.device = line.device;
        mounts.push_back(std::move(entry));
    }
    return mounts;
}

bool samePath(const fs::path& a, const fs::path& b) {
    // lexically_normal keeps a trailing slash, and /m/a differs from /m/a/ as a path. Appending an
    // empty component adds that slash, so the two other comparisons accept it on either side.
    // Symbolic links are not followed.
    const fs::path left = a.lexically_normal(), right = b.lexically_normal();
    return left == right || left / "" == right || left == right / "";
}

std::optional<MountEntry> ourMountAt(const fs::path& mountPoint) {
    for (auto& entry : ourMounts())
        if (samePath(entry.mountPoint, mountPoint))
            return entry;
    return std::nullopt;
}

// keelsond starts the helper as root: an installed program takes only the installed one (where only root
// writes), never one from a path a build tree or a user could put there.
fs::path findHelper(const fs::path& given) {
    if (!given.empty())
        return given;
    const fs::path candidate =
        kl::world::isInstalledProgram() ? fs::path(KL_SMBFS_INSTALL_PATH) : fs::path(KL_SMBFS_BUILD_PATH);
    // An empty path stands for no helper. create still succeeds with it; listShares and mount
    // check for it when they need the helper. A path given in the options is taken as it is,
    // without this test.
    return ::access(candidate.c_str(), X_OK) == 0 ? candidate : fs::path();
}

fs::path defaultMountsDirectory() {
    if (::geteuid() == 0)
        return "/run/keelson/mounts";
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/')
        return fs::path(runtime) / "keelson" / "mounts";
    return fs::temp_directory_path() / ("keelson-" + std::to_string(::geteuid())) / "mounts";
}

fs::path defaultServersFile() {
    if (::geteuid() == 0)
        return "/etc/keelson/network-servers.plist";
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
        return fs::path(config) / "keelson" / "network-servers.plist";
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : "/") / ".config" / "keelson" / "network-servers.plist";
}

// One helper process and the write end of the pipe whose closing tells it that its owner is gone.
struct Helper {
    pid_t pid = -1;
    int owner = -1;
};

// Closes the owner pipe first, as that is the helper's signal to unmount, then polls for its end
// every 10 ms. With `wait` it has 5 seconds; without, the deadline has passed at the first look,
// so a running helper gets SIGTERM at once and, if still there 100 ms later, SIGKILL. The fields
// are reset to -1, which makes a second call do nothing.
void endHelper(Helper& helper, bool wait) {
    if (helper.owner >= 0)
        ::close(helper.owner);
    helper.owner = -1;
    if (helper.pid <= 0)
        return;
    // It unmounts and ends once the owner pipe closes; a helper that does not is stopped.
    const auto deadline = std::chrono::steady_clock::now() + (wait ? 5s : 0s);
    for (;;) {
        // Nonzero covers both the reaped process and -1 for one that is no longer our child, so
        // the loop also ends when there is nothing left to wait for.
        if (::waitpid(helper.pid, nullptr, WNOHANG) != 0)
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(helper.pid, SIGTERM);
            std::this_thread::sleep_for(100ms);
            if (::waitpid(helper.pid, nullptr, WNOHANG) == 0) {
                ::kill(helper.pid, SIGKILL);
                ::waitpid(helper.pid, nullptr, 0);
            }
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    helper.pid = -1;
}

// A started keelson-smbfs: its standard output, and the owner pipe's write end when it serves a mount.
struct Spawned {
    pid_t pid = -1;
    int output = -1;
    int owner = -1;
};

// Starts the helper with the password on its standard input (closed after it, so the helper reads it to the
// end); nothing of the password goes into its arguments or environment.
std::optional<Spawned> spawnHelper(const fs::path& program, std::vector<std::string> arguments,
                                   const std::string& password, bool owned) {
    int input[2] = {-1, -1}, output[2] = {-1, -1}, owner[2] = {-1, -1};
    auto closeAll = [&] {
        for (int fd : {input[0], input[1], output[0], output[1], owner[0], owner[1]})
            if (fd >= 0)
                ::close(fd);
    };
    // Close-on-exec matters most for the owner pipe: a second helper that inherited its write end
    // would keep it open, and closing ours would then not reach the first helper as end of file.
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0 ||
        (owned && ::pipe2(owner, O_CLOEXEC) != 0)) {
        closeAll();
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 at 0, 1 and 3 stay open across exec, while the originals close with
    // it. Descriptor 3 is where the helper gets the owner pipe's read end.
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (owned)
        posix_spawn_file_actions_adddup2(&actions, owner[0], 3);
    arguments.insert(arguments.begin(), program.string());
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    Spawned spawned;
    // argv points into the strings of `arguments`, so that vector must not change before this
    // call. posix_spawn returns the error number itself instead of setting errno.
    const int result = posix_spawn(&spawned.pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) {
        closeAll();
        return std::nullopt;
    }
    ::close(input[0]);
    ::close(output[1]);
    // Our copies of the child's ends have to go: while output's write end stayed open here,
    // readAnswer would not see end of file when the helper exits.
    if (owned)
        ::close(owner[0]);
    // A helper that ended early would raise SIGPIPE on this thread: it is held, then taken back.
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    const char* data = password.data();
    size_t left = password.size();
    // A pipe may take the password in pieces, so the rest is written until none is left. A failed
    // write is not reported here; the caller learns of it from the helper's missing or failed
    // answer.
    while (left > 0) {
        const ssize_t wrote = ::write(input[1], data, left);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            break;
        data += wrote;
        left -= static_cast<size_t>(wrote);
    }
    // Takes a pending SIGPIPE off the thread with a zero timeout, so it does not block when there
    // is none. This has to come before the old mask returns, or the signal would be delivered
    // then.
    timespec none{0, 0};
    while (sigtimedwait(&pipeSignal, nullptr, &none) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(input[1]);
    // From here the caller owns both descriptors and the process: it must close output, and close
    // owner and reap pid, which endHelper does.
    spawned.output = output[0];
    spawned.owner = owned ? owner[1] : -1;
    return spawned;
}

// What the helper prints: its first line (a mount's answer) or all of it (a list), within the patience.
std::string readAnswer(int fd, bool firstLineOnly, std::chrono::milliseconds patience) {
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    char buffer[1024];
    // Ends on the first newline if that is all that is wanted, else on end of file; a timeout or
    // read error also ends it, and what has arrived is returned. mount and listShares notice a cut
    // answer by the missing `ready` or `done`.
    while (!firstLineOnly || answer.find('\n') == std::string::npos) {
        // Worked out anew each round, so the patience covers the whole answer and a helper that
        // trickles output cannot stretch it.
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (wait.count() <= 0 || ::poll(&ready, 1, static_cast<int>(wait.count())) <= 0)
            break;
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        answer.append(buffer, static_cast<size_t>(got));
    }
    return answer;
}

std::string percentDecoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // For a%20b, i is 1 at the percent sign, 20 read as hexadecimal is 32, a space, and i
        // moves past the digits. A percent sign without two hexadecimal digits after it is kept as
        // text. The casts are needed because isxdigit is undefined for negative char values.
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The server's disk shares as the account sees them, asked through the helper: 0 or an errno.
int listShares(const fs::path& program, const URL& url, const std::string& user, const std::string& password,
               std::vector<std::string>* names) {
    if (program.empty())
        return ENOENT;
    std::vector<std::string> arguments = {"--list-shares", "--url", serverURL(url)};
    if (!user.empty()) {
        arguments.push_back("--user");
        arguments.push_back(user);
    }
    auto spawned = spawnHelper(program, std::move(arguments), password, false);
    if (!spawned)
        return EIO;
    const std::string answer = readAnswer(spawned->output, false, kMountPatience);
    ::close(spawned->output);
    // A helper still running after its answer, or after the patience ran out, is stopped; one that
    // has ended is reaped by this very call.
    if (::waitpid(spawned->pid, nullptr, WNOHANG) == 0) {
        ::kill(spawned->pid, SIGTERM);
        ::waitpid(spawned->pid, nullptr, 0);
    }
    std::istringstream lines(answer);
    std::string line;
    bool done = false;
    // Lines are `share NAME`, `failed NUMBER` and `done`. The number is at least 1 when returned,
    // so that `failed 0` or an unreadable one cannot pass for success. Names read before a failure
    // line stay in the list.
    while (std::getline(lines, line)) {
        if (line.rfind("share ", 0) == 0 && names)
            names->push_back(percentDecoded(line.substr(6)));
        else if (line == "done")
            done = true;
        else if (line.rfind("failed ", 0) == 0)
            return std::max(1, std::atoi(line.c_str() + 7));
    }
    // Without `done` the list may be incomplete, so it counts as a timeout even if shares were
    // read.
    return done ? 0 : ETIMEDOUT;
}

} // namespace

// The mutex guards `helpers`; `options` is set in create and only read afterwards.
struct MachineNetBackend::State {
    Options options;
    mutable std::mutex mutex;
    std::map<fs::path, Helper> helpers; // by mount point

    // The helper serving the mount point, no longer kept; none (pid -1) when it serves none.
    Helper takeHelper(const fs::path& mountPoint) {
        // Compares with samePath instead of looking the key up, since callers may spell the mount
        // point differently. The caller becomes the owner and ends the helper after the lock is
        // released, as that can take over 5 seconds.
        std::lock_guard lock(mutex);
        for (auto it = helpers.begin(); it != helpers.end(); ++it)
            if (samePath(it->first, mountPoint)) {
                const Helper helper = it->second;
                helpers.erase(it);
                return helper;
            }
        return {};
    }
};

std::shared_ptr<MachineNetBackend> MachineNetBackend::create() {
    return create(Options());
}

std::shared_ptr<MachineNetBackend> MachineNetBackend::create(Options options) {
    if (options.mountsDirectory.empty())
        options.mountsDirectory = defaultMountsDirectory();
    if (options.serversFile.empty())
        options.serversFile = defaultServersFile();
    options.helper = findHelper(options.helper);
    auto state = std::make_shared<State>();
    state->options = std::move(options);
    return std::shared_ptr<MachineNetBackend>(new MachineNetBackend(std::move(state)));
}

MachineNetBackend::~MachineNetBackend() {
    // Mounts this object made go with it: nothing it mounted outlives the flow that made it.
    std::lock_guard lock(_state->mutex);
    // The helper has to end before its folder is removed, because a folder with something mounted
    // on it cannot be. remove takes an error code so that nothing is thrown from the destructor,
    // and it leaves a folder that is not empty.
    for (auto& [point, helper] : _state->helpers) {
        endHelper(helper, true);
        std::error_code code;
        fs::remove(point, code);
    }
    _state->helpers.clear();
}

const fs::path& MachineNetBackend::mountsDirectory() const {
    return _state->options.mountsDirectory;
}

pid_t MachineNetBackend::helperProcess(const fs::path& mountPoint) const {
    std::lock_guard lock(_state->mutex);
    for (const auto& [point, helper] : _state->helpers)
        if (samePath(point, mountPoint))
            return helper.pid;
    return -1;
}

// The servers file: { Version: 1, Servers: [ { Host, Port, DisplayName, Shares: [NAME…] } ] }.
namespace {

std::vector<NetBackend::Server> readServers(const fs::path& file) {
    std::vector<NetBackend::Server> servers;
    std::error_code code;
    if (!fs::exists(file, code))
        return servers;
    Error error;
    const auto bytes = readWholeFile(file, &error, 16 * 1024 * 1024);
    const auto value = bytes ? PropertyList::read(*bytes, &error) : std::nullopt;
    const Dictionary* root = value ? value->dictionary() : nullptr;
    const Array* list = root ? root->value("Servers").array() : nullptr;
    if (!list) {
        KLLog::error(kLogTag, "The list of network servers " + file.string() + " cannot be read.");
        return servers;
    }
    for (const Value& item : *list) {
        const Dictionary* entry = item.dictionary();
        const std::string* host = entry ? entry->value("Host").string() : nullptr;
        if (!host || host->empty())
            continue;
        NetBackend::Server server;
        server.host = *host;
        // A port outside 1 to 65535 is dropped, and the server is then taken as having none.
        if (const auto port = entry->value("Port").int64(); port && *port > 0 && *port < 65536)
            server.port = static_cast<uint16_t>(*port);
        const std::string* name = entry->value("DisplayName").string();
        server.displayName = name && !name->empty() ? *name : *host;
        if (const Array* shares = entry->value("Shares").array())
            for (const Value& share : *shares)
                if (const std::string* name = share.string())
                    server.shares.push_back(*name);
        servers.push_back(std::move(server));
    }
    return servers;
}

// `discovered` is not written, so a server read back has its default. The file is readable by
// everyone (0644), so passwords and user names must stay out of it.
bool writeServers(const fs::path& file, const std::vector<NetBackend::Server>& servers, Error* error) {
    Array list;
    for (const auto& server : servers) {
        Dictionary entry{{"Host", server.host}, {"DisplayName", server.displayName}};
        if (server.port)
            entry.set("Port", static_cast<int64_t>(*server.port));
        Array shares;
        for (const auto& share : server.shares)
            shares.push_back(share);
        entry.set("Shares", std::move(shares));
        list.push_back(std::move(entry));
    }
    const auto data = PropertyList::write(Dictionary{{"Version", int64_t{1}}, {"Servers", std::move(list)}},
                                          PropertyListFormat::XML, error);
    if (!data)
        return false;
    std::error_code code;
    fs::create_directories(file.parent_path(), code);
    return writeFileAtomically(file, std::span<const uint8_t>(data->data(), data->size()), error,
                               fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                   fs::perms::others_read);
}

std::mutex& serversFileMutex() {
    static std::mutex mutex;
    return mutex;
}

} // namespace

bool MachineNetBackend::addServer(const URL& url, Error* error) {
    const auto host = url.host();
    if (url.scheme() != "smb" || !host || host->empty())
        return false;
    // Held over reading and writing, so that two calls cannot both start from the same list and
    // lose one of the additions.
    std::lock_guard lock(serversFileMutex());
    auto servers = readServers(_state->options.serversFile);
    auto it = std::find_if(servers.begin(), servers.end(), [&](const Server& server) {
        return server.host == *host && server.port == url.port();
    });
    if (it == servers.end()) {
        Server server;
        server.host = *host;
        server.port = url.port();
        server.displayName = *host;
        servers.push_back(std::move(server));
        // push_back may have moved the elements, which makes the old iterator invalid.
        it = servers.end() - 1;
    }
    // A URL that names just the server has an empty last component or `/`, and then only the
    // server is remembered.
    const std::string share = url.lastPathComponent();
    if (!share.empty() && share != "/" &&
        std::find(it->shares.begin(), it->shares.end(), share) == it->shares.end())
        it->shares.push_back(share);
    return writeServers(_state->options.serversFile, servers, error);
}

std::vector<NetBackend::Server> MachineNetBackend::parseAvahiBrowse(std::string_view output) {
    std::vector<Server> servers;
    // avahi escapes ';', '\' and unprintable bytes in names as \DDD (decimal).
    auto decode = [](const std::string& text) {
        std::string out;
        // My\032NAS becomes My NAS: the three digits are decimal, so 032 is 32, a space.
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\\' && i + 3 < text.size() &&
                std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
                std::isdigit(static_cast<unsigned char>(text[i + 2])) &&
                std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
                out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 3))));
                i += 3;
            } else {
                out.push_back(text[i]);
            }
        }
        return out;
    };
    std::istringstream lines{std::string(output)};
    std::string line;
    while (std::getline(lines, line)) {
        // Only lines beginning with = carry a resolved host and port; the + lines merely announce
        // a name.
        if (line.empty() || line[0] != '=')
            continue;
        std::vector<std::string> fields;
        std::istringstream parts(line);
        std::string part;
        while (std::getline(parts, part, ';'))
            fields.push_back(part);
        // Counted from 0, field 3 is the name, 4 the service type, 6 the host name and 8 the port.
        // Splitting at every semicolon works because those in names arrive escaped, which is why
        // decode runs after the split.
        if (fields.size() < 9 || fields[4] != "_smb._tcp")
            continue;
        Server server;
        server.displayName = decode(fields[3]);
        server.host = fields[6];
        const int port = std::atoi(fields[8].c_str());
        // The standard port is left out, so that a discovered server equals a remembered one whose
        // URL named no port.
        if (port > 0 && port < 65536 && port != kSMBPort)
            server.port = static_cast<uint16_t>(port);
        server.discovered = true;
        if (server.host.empty() || std::any_of(servers.begin(), servers.end(), [&](const Server& known) {
                return known.host == server.host && known.port == server.port;
            }))
            continue; // each address family and interface announces it again
        servers.push_back(std::move(server));
    }
    return servers;
}

namespace {

// avahi-browse, when the machine has it and avahi-daemon answers; nothing otherwise.
std::vector<NetBackend::Server> discoverServers() {
    constexpr char kBrowse[] = "/usr/bin/avahi-browse";
    if (::access(kBrowse, X_OK) != 0)
        return {};
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {kBrowse,          "--parsable", "--resolve", "--terminate",
                          "--no-db-lookup", "_smb._tcp",  nullptr};
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, kBrowse, &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return {};
    }
    // Waits up to 3 seconds; whatever has arrived by then is used. SIGTERM follows in any case,
    // which does no harm to a child that has ended but is not yet reaped, and the blocking wait
    // then reaps it.
    const std::string output = readAnswer(out[0], false, 3s);
    ::close(out[0]);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return MachineNetBackend::parseAvahiBrowse(output);
}

} // namespace

std::vector<NetBackend::Server> MachineNetBackend::rememberedServers() {
    std::lock_guard lock(serversFileMutex());
    return readServers(_state->options.serversFile);
}

std::vector<NetBackend::Server> MachineNetBackend::servers() {
    std::vector<Server> servers;
    {
        // Released before the discovery, which can take 3 seconds, so that other users of the file
        // do not wait for it.
        std::lock_guard lock(serversFileMutex());
        servers = readServers(_state->options.serversFile);
    }
    if (_state->options.discover)
        for (auto& found : discoverServers()) {
            const bool known = std::any_of(servers.begin(), servers.end(), [&](const Server& server) {
                return server.host == found.host && server.port == found.port;
            });
            if (!known)
                servers.push_back(std::move(found));
        }
    return servers;
}

int32_t MachineNetBackend::describeServer(const URL& url, ServerInfo& info) {
    if (url.scheme() != "smb")
        return kNCStatusProtocolNotSupported;
    const auto host = url.host();
    if (!host || host->empty())
        return kNCStatusInvalidURL;
    // Filled before the connection is tried, so a caller has a name to show even when the server
    // is not found.
    info = ServerInfo{*host, false};
    {
        std::lock_guard lock(serversFileMutex());
        for (const auto& server : readServers(_state->options.serversFile))
            if (server.host == *host && server.port == url.port())
                info.displayName = server.displayName;
    }
    return reachable(url) ? 0 : kNCStatusServerNotFound;
}

int32_t MachineNetBackend::signIn(const URL& url, bool, const std::string& user, const std::string& password,
                                  std::string& signedInUser) {
    if (url.scheme() != "smb")
        return kNCStatusProtocolNotSupported;
    // Listing the shares is the sign-in test; the names are not wanted, so none are collected.
    const int error = listShares(_state->options.helper, url, user, password, nullptr);
    int32_t status = statusForErrno(error, true);
    // libsmbclient reports some refusals (an empty password, say) with other numbers: a server that answers
    // has refused the account.
    if (status == kNCStatusServerNotFound && error != ECONNREFUSED && error != ETIMEDOUT && reachable(url))
        status = kNCStatusAuthenticationFailed;
    if (status) {
        KLLog::debug(kLogTag, "Sign-in to " + authority(url) + " as “" + user + "” refused: " +
                                  NCStatusDescription(status) + " (" + std::strerror(error) + ")");
        return status;
    }
    signedInUser = user;
    Error ignored;
    addServer(url, &ignored);
    return 0;
}

int32_t MachineNetBackend::shares(const URL& url, const std::string& user, const std::string& password,
                                  std::vector<std::string>& names) {
    names.clear();
    return statusForErrno(listShares(_state->options.helper, url, user, password, &names), true);
}

int32_t MachineNetBackend::mount(const URL& url, const std::string& share, const std::string& user,
                                 const std::string& password, const std::optional<std::string>& mountPath,
                                 Dictionary& result) {
    if (url.scheme() != "smb")
        return kNCStatusProtocolNotSupported;
    if (share.empty() || share.find('/') != std::string::npos)
        return kNCStatusShareNotFound;
    const std::string source = shareURL(url, share, user);
    // The same share mounted by the same account answers with its mount, as a second mount would be the
    // same files twice; another user's mount is none this process could use.
    for (const auto& entry : ourMounts())
        if (entry.source == source && entry.owner.value_or(0) == ::geteuid()) {
            result = Dictionary{{kNCMountPathKey, entry.mountPoint.string()}, {kNCMountedByUserKey, user}};
            return kNCStatusAlreadyMounted;
        }
    const fs::path& mounts = _state->options.mountsDirectory;
    std::error_code code;
    fs::create_directories(mounts, code);
    fs::path mountPoint;
    if (mountPath) {
        const fs::path wanted(*mountPath);
        // The folder must be a direct child of the mounts directory, and mkdir must create it: one
        // that exists already is refused. With /run/keelson/mounts, the path
        // /run/keelson/mounts/Data passes and /run/keelson/mounts/a/b does not.
        if (wanted.parent_path().lexically_normal() != mounts.lexically_normal() ||
            wanted.filename().empty() || wanted.filename() == "." || wanted.filename() == ".." ||
            ::mkdir(wanted.c_str(), 0700) != 0)
            return kNCStatusInvalidMountPath;
        mountPoint = wanted;
    } else {
        std::string name = share;
        // mkdir is both the test and the claim, so two processes cannot settle on the same name.
        // If Data exists, Data 1 is tried, then Data 2, up to Data 1000; an error other than
        // EEXIST stops at once.
        for (int suffix = 1; ::mkdir((mounts / name).c_str(), 0700) != 0; ++suffix) {
            if (errno != EEXIST || suffix > 1000)
                return kNCStatusMountFailed;
            name = share + " " + std::to_string(suffix);
        }
        mountPoint = mounts / name;
    }
    const fs::path& helperPath = _state->options.helper;
    if (helperPath.empty()) {
        KLLog::error(kLogTag, "keelson-smbfs is not installed: no share can be mounted.");
        // Each failure from here on takes the new folder away again, or the next attempt would be
        // named Data 1.
        fs::remove(mountPoint, code);
        return kNCStatusMountFailed;
    }

    const std::string base = shareURL(url, share, {});
    std::vector<std::string> arguments = {"--url",    base,  "--mount-point", mountPoint.string(),
                                          "--fsname", source};
    if (!user.empty()) {
        arguments.push_back("--user");
        arguments.push_back(user);
    }
    auto spawned = spawnHelper(helperPath, std::move(arguments), password, true);
    if (!spawned) {
        fs::remove(mountPoint, code);
        return kNCStatusMountFailed;
    }
    // Only the first line is awaited: a helper that mounted keeps running, so end of file would
    // not come.
    const std::string answer = readAnswer(spawned->output, true, kMountPatience);
    ::close(spawned->output);
    Helper helper{spawned->pid, spawned->owner};
    if (answer.rfind("ready ", 0) != 0) {
        endHelper(helper, false);
        fs::remove(mountPoint, code);
        // `failed 13` gives 13, which is EACCES on Linux and so kNCStatusAccessDenied. An answer
        // that is neither `ready` nor `failed`, silence included, counts as ETIMEDOUT.
        const int error = answer.rfind("failed ", 0) == 0 ? std::atoi(answer.c_str() + 7) : ETIMEDOUT;
        const int32_t status = statusForErrno(error, false);
        KLLog::error(kLogTag, "Could not mount “" + share + "” from " + authority(url) + ": " +
                                  NCStatusDescription(status) + " (" + std::strerror(error) + ")");
        return status;
    }
    {
        std::lock_guard lock(_state->mutex);
        // From now on the map holds the owner pipe open, and with it the mount.
        _state->helpers[mountPoint] = helper;
    }
    Error ignored;
    if (const auto remembered = URL::parse(base))
        addServer(*remembered, &ignored);
    KLLog::debug(kLogTag, "Mounted “" + share + "” from " + authority(url) + " at " + mountPoint.string());
    result = Dictionary{{kNCMountPathKey, mountPoint.string()}, {kNCMountedByUserKey, user}};
    return 0;
}

std::vector<NCMountInfo> MachineNetBackend::mounts() {
    std::vector<NCMountInfo> result;
    // Mounts of other users are left out, and so are those without an owner, as an empty optional
    // equals no number. mountInfo reads the table again, so a mount that went away in between is
    // simply missing.
    for (const auto& entry : ourMounts())
        if (entry.owner == ::geteuid())
            if (auto info = mountInfo(entry.mountPoint))
                result.push_back(std::move(*info));
    return result;
}

std::optional<NCMountInfo> MachineNetBackend::mountInfo(const fs::path& mountPoint) {
    const auto entry = ourMountAt(mountPoint);
    if (!entry)
        return std::nullopt;
    const auto url = URL::parse(entry->source);
    if (!url || !url->host())
        return std::nullopt;
    NCMountInfo info;
    info.host = *url->host();
    info.serverName = *url->host();
    info.shareName = url->lastPathComponent();
    info.user = url->user().value_or("");
    info.scheme = "smb";
    info.access = entry->readOnly ? world::AccessRight::ReadOnly : world::AccessRight::ReadWrite;
    // Our own file system holds large sparse files and renames in place, which disk images need.
    info.supportsBackupDiskImages = !entry->readOnly;
    info.reconnectConfigurable = true;
    info.mountPoint = entry->mountPoint;
    info.remountURL = *url;
    info.owner = entry->owner;
    info.device = entry->device;
    return info;
}

int32_t MachineNetBackend::unmount(const fs::path& mountPoint, uint32_t flags) {
    const auto entry = ourMountAt(mountPoint);
    if (!entry) {
        // A helper that ended by itself (killed: fusermount3 took the mount down) is reaped here.
        Helper gone = _state->takeHelper(mountPoint);
        if (gone.pid > 0) {
            endHelper(gone, true);
            ::rmdir(mountPoint.c_str());
        }
        return kNCStatusNotMounted;
    }
    const bool force = flags & 1;
    int result = 0;
    if (::geteuid() == 0) {
        // With force the mount leaves the tree at once and is finished when its last user lets go;
        // without it, a mount in use fails with EBUSY.
        result = ::umount2(entry->mountPoint.c_str(), force ? MNT_DETACH : 0) == 0 ? 0 : errno;
    } else {
        const std::string path = entry->mountPoint.string();
        // A user who is not root may not call umount2 and goes through the setuid program
        // fusermount3; -z is its lazy form, matching MNT_DETACH.
        const char* argv[] = {"fusermount3", force ? "-uz" : "-u", path.c_str(), nullptr};
        pid_t pid = -1;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        int status = 0;
        // The exit code does not say why it failed, so any failed run is reported as EBUSY and
        // thus kNCStatusMountInUse; EIO is for a program that could not be started or waited for.
        if (posix_spawnp(&pid, "fusermount3", &actions, nullptr, const_cast<char* const*>(argv), environ) ==
                0 &&
            ::waitpid(pid, &status, 0) == pid)
            result = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : EBUSY;
        else
            result = EIO;
        posix_spawn_file_actions_destroy(&actions);
    }
    if (result != 0) {
        KLLog::error(kLogTag,
                     "Could not unmount " + entry->mountPoint.string() + ": " + std::strerror(result));
        return result == EBUSY ? kNCStatusMountInUse : kNCStatusMountFailed;
    }
    // Taken only after a successful unmount, so that a failed one leaves the helper serving and
    // owned. For another process's mount this gives an empty Helper, with which endHelper does
    // nothing.
    Helper helper = _state->takeHelper(entry->mountPoint);
    endHelper(helper, true);
    // Only an empty folder, the mount point we made, goes.
    ::rmdir(entry->mountPoint.c_str());
    return 0;
}

int32_t MachineNetBackend::checkAccess(const fs::path& mountPoint, uint32_t rights) {
    const auto entry = ourMountAt(mountPoint);
    if (!entry)
        return kNCStatusNotMounted;
    const bool wantsWrite = rights & (kNCAccessWrite | kNCAccessAppend);
    if (wantsWrite && entry->readOnly)
        return kNCStatusAccessDenied;
    if ((rights & kNCAccessRead) && ::access(entry->mountPoint.c_str(), R_OK | X_OK) != 0)
        return kNCStatusAccessDenied;
    if (!wantsWrite)
        return 0;
    // What the server lets the account do now, tried for real on a file that is removed again.
    const fs::path probe =
        entry->mountPoint / (".keelson-access-" + std::to_string(::getpid()) + "-" +
                             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    // O_EXCL makes the open fail rather than reuse an existing file, so the unlink below removes
    // nothing but this probe.
    const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return kNCStatusAccessDenied;
    bool allowed = ::write(fd, "a", 1) == 1;
    ::close(fd);
    // Appending is tested through a second descriptor: after a and b are written, the file must
    // read back as ab. A server that put b at the start would leave just b and fail.
    if (allowed && (rights & kNCAccessAppend)) {
        const int appending = ::open(probe.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        allowed = appending >= 0 && ::write(appending, "b", 1) == 1;
        if (appending >= 0)
            ::close(appending);
        char back[3] = {};
        const int reading = ::open(probe.c_str(), O_RDONLY | O_CLOEXEC);
        allowed = allowed && reading >= 0 && ::read(reading, back, 2) == 2 && std::string(back) == "ab";
        if (reading >= 0)
            ::close(reading);
    }
    ::unlink(probe.c_str());
    return allowed ? 0 : kNCStatusAccessDenied;
}

// Both flags are ignored; the answer tells only whether a mount of ours is there.
int32_t MachineNetBackend::configureReconnect(const fs::path& mountPoint, bool, bool) {
    // The helper asks the server again on the next request after a lost connection; there is nothing else
    // to set.
    return ourMountAt(mountPoint) ? 0 : kNCStatusNotMounted;
}

} // namespace kl::nc
