/*
 * Runs a private Samba server for tests on a free loopback port, with its configuration, account
 * database, sockets, logs and shares under one temporary folder. start() checks the machine,
 * writes the configuration, adds the account and calls launch(), which starts smbd and
 * samba-dcerpcd and polls until both are of use. stop() ends both daemons with the rest of their
 * sessions and waits for the port to fall silent. restart() is stop() and then launch() on the
 * same folder and port. The destructor stops the server before it deletes the folder.
 */
#include "tests/Support/SambaServer.h"

#include "tests/Support/ChildProcess.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kl::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr char kSmbd[] = "/usr/sbin/smbd";
constexpr char kDcerpcd[] = "/usr/libexec/samba/samba-dcerpcd";
constexpr char kSmbpasswd[] = "/usr/bin/smbpasswd";

// A port on loopback that nothing listens on now.
uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    // The address still has port 0 here, so bind lets the kernel pick a free port and getsockname
    // reads back which one. If either call fails, port stays 0, which start() takes as failure.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// Whether something listens on the loopback port now. launch() polls it to see smbd come up, and
// stop() polls it to see the listener go.
bool accepts(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// The processes of the session that a daemon leads (setsid made it the leader): its workers and helpers.
std::vector<pid_t> sessionMembers(pid_t leader) {
    std::vector<pid_t> members;
    std::error_code code;
    for (const auto& entry : fs::directory_iterator("/proc", code)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // pid (comm) state ppid pgrp session ...
        const auto close = stat.rfind(')');
        // A process that ended between the listing and the read leaves stat empty, and it is
        // skipped here. The search runs from the right because the command name may itself hold
        // spaces or parentheses.
        if (close == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        long parent = 0, group = 0, session = 0;
        // For "812 (smbd) S 1 812 812" the text after the parenthesis gives state S, parent 1,
        // group 812 and session 812, so the process belongs to leader 812.
        fields >> state >> parent >> group >> session;
        // Zombies do not count: no signal removes them, so stop() would go on waiting for a
        // session that has nothing running in it.
        if (session == leader && state != "Z")
            members.push_back(static_cast<pid_t>(std::atol(name.c_str())));
    }
    return members;
}

// True also means that the child has been reaped: its pid may be reused, so it must not be
// signalled or waited for afterwards.
bool exited(pid_t pid) {
    return ::waitpid(pid, nullptr, WNOHANG) == pid;
}

// Runs a program with `input` on its standard input; its exit status, or -1.
int runWithInput(const std::vector<std::string>& arguments, const std::string& input) {
    auto child = spawnChild(arguments, std::nullopt, true, false);
    if (!child)
        return -1;
    const char* data = input.data();
    size_t left = input.size();
    // A pipe may take only part of the data, so the loop moves on by what was written. A write
    // error just ends it, and the exit status then tells whether the program had what it needed.
    // Closing the pipe before the wait gives the program its end of input; one that reads to the
    // end would otherwise never exit.
    while (left > 0) {
        const ssize_t wrote = ::write(child->input, data, left);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            break;
        data += wrote;
        left -= static_cast<size_t>(wrote);
    }
    ::close(child->input);
    int status = 0;
    while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program killed by a signal has no exit status and gives -1, so a caller that compares with
    // 0 sees a failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

std::unique_ptr<SambaServer> SambaServer::start(const std::string& user, const std::string& password,
                                                std::string* problem, int64_t shareMiB) {
    // Each reason completes the sentence "Samba tests need ...", so it has to be a noun phrase,
    // such as "a plain account name".
    auto fail = [&](std::string reason) -> std::unique_ptr<SambaServer> {
        if (problem)
            *problem = "Samba tests need " + reason;
        return nullptr;
    };
    if (::geteuid() != 0)
        return fail("root (smbd serves as root)");
    for (const char* program : {kSmbd, kDcerpcd, kSmbpasswd})
        if (::access(program, X_OK) != 0)
            return fail(std::string(program) + " (Debian's samba and samba-common-bin)");
    for (const char* program : {"/usr/bin/setpriv", "/usr/bin/setsid"})
        if (::access(program, X_OK) != 0)
            return fail(std::string(program) + " (util-linux)");
    // The account name goes into the configuration's user map: keep it to a plain name.
    if (user.empty() || user.size() > 32 ||
        user.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_-") != std::string::npos)
        return fail("a plain account name");

    // From here on a failed return destroys the half-made server, and its destructor removes
    // whatever the folder already holds.
    std::unique_ptr<SambaServer> server(new SambaServer);
    std::string pattern = (fs::temp_directory_path() / "kl-samba-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        return fail("a temporary folder");
    // Set only once mkdtemp has made the folder and filled in its name. The destructor deletes
    // whatever path stands here and leaves an empty one alone.
    server->_folder = pattern;
    server->_user = user;
    std::error_code code;
    // The folders under shares must bear the names in kWritableShare, kReadOnlyShare and
    // kForbiddenShare, since the configuration builds its paths from those constants.
    for (const char* sub : {"private", "state", "lock", "cache", "pid", "ncalrpc", "log", "shares/Backups",
                            "shares/Archive", "shares/Private"})
        fs::create_directories(server->_folder / sub, code);
    fs::permissions(server->_folder / "private", fs::perms::owner_all, code);
    server->_port = freePort();
    if (server->_port == 0)
        return fail("a free port on loopback");

    const fs::path& dir = server->_folder;
    // A client that logs in as the given user is mapped to root, so the password is kept for root
    // and no Unix account of the user's name is needed. With user "tester" the line reads "root =
    // tester".
    std::ofstream(dir / "users.map") << "root = " << user << "\n";
    server->_config = dir / "smb.conf";
    std::ofstream config(server->_config);
    // Each directory Samba writes to is pointed into the temporary folder, which keeps the test
    // server apart from an installed one. On-demand RPC helpers are off, so launch() has to start
    // samba-dcerpcd itself.
    config << "[global]\n"
           << "  server role = standalone server\n"
           << "  interfaces = lo\n"
           << "  bind interfaces only = yes\n"
           << "  smb ports = " << server->_port << "\n"
           << "  disable netbios = yes\n"
           << "  private dir = " << (dir / "private").string() << "\n"
           << "  state directory = " << (dir / "state").string() << "\n"
           << "  lock directory = " << (dir / "lock").string() << "\n"
           << "  cache directory = " << (dir / "cache").string() << "\n"
           << "  pid directory = " << (dir / "pid").string() << "\n"
           << "  ncalrpc dir = " << (dir / "ncalrpc").string() << "\n"
           << "  passdb backend = tdbsam:" << (dir / "private" / "passdb.tdb").string() << "\n"
           << "  username map = " << (dir / "users.map").string() << "\n"
           << "  log file = " << (dir / "log" / "log.%m").string() << "\n"
           << "  log level = 1 auth:3\n"
           << "  map to guest = never\n"
           << "  load printers = no\n"
           << "  printing = bsd\n"
           << "  printcap name = /dev/null\n"
           << "  disable spoolss = yes\n"
           << "  rpc start on demand helpers = no\n";
    // This caps the disk size that clients are told, in MiB; it does not limit what the shares can
    // hold. Zero or less leaves the line out.
    if (shareMiB > 0)
        config << "  max disk size = " << shareMiB << "\n";
    // The three shares give tests one case each: writable, read-only and refused. The last admits
    // only nobody, and since the test's login is mapped to root, it is turned away there.
    config << "[" << kWritableShare << "]\n"
           << "  path = " << (dir / "shares" / kWritableShare).string() << "\n"
           << "  read only = no\n"
           << "[" << kReadOnlyShare << "]\n"
           << "  path = " << (dir / "shares" / kReadOnlyShare).string() << "\n"
           << "  read only = yes\n"
           << "[" << kForbiddenShare << "]\n"
           << "  path = " << (dir / "shares" / kForbiddenShare).string() << "\n"
           << "  read only = no\n"
           << "  valid users = nobody\n";
    // Closing flushes the stream, so a write that failed late shows in the check below. It also
    // has to come before smbpasswd and the daemons read the file.
    config.close();
    if (!config)
        return fail("its configuration written");

    // The Unix account behind the user map is root; smbpasswd reads the password twice from stdin (-s).
    if (runWithInput({kSmbpasswd, "-c", server->_config.string(), "-s", "-a", "root"},
                     password + "\n" + password + "\n") != 0)
        return fail("smbpasswd to add the account");
    if (!server->launch(problem))
        return nullptr;
    return server;
}

bool SambaServer::launch(std::string* problem) {
    // setsid: Samba's daemons signal their whole process group when they end; --pdeathsig: they end with
    // the test program even when it is killed.
    // Sockets of an earlier run would read as a server that is up.
    std::error_code cleared;
    fs::remove_all(_folder / "ncalrpc", cleared);
    fs::create_directories(_folder / "ncalrpc", cleared);
    const std::string configFile = "--configfile=" + _config.string();
    // stop() finds the workers by this child's pid as their session id, so smbd must keep the pid
    // that was spawned. setpriv replaces itself with the next program, and so does setsid unless
    // it already leads a process group.
    auto smbd = spawnChild({"setpriv", "--pdeathsig", "TERM", "--", "setsid", "--", kSmbd, "-F",
                            "--no-process-group", configFile},
                           std::nullopt, false, false);
    auto dcerpcd = spawnChild({"setpriv", "--pdeathsig", "TERM", "--", "setsid", "--", kDcerpcd,
                               "--libexec-rpcds", "-F", configFile},
                              std::nullopt, false, false);
    _smbd = smbd ? smbd->pid : -1;
    _dcerpcd = dcerpcd ? dcerpcd->pid : -1;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    // Up once smbd accepts and samba-dcerpcd serves the share list (srvsvc).
    const fs::path shareList = _folder / "ncalrpc" / "np" / "srvsvc";
    std::error_code code;
    // Both conditions are needed, because the port is served by smbd and the share list by
    // samba-dcerpcd, and either may be ready first.
    while (_smbd > 0 && (!accepts(_port) || !fs::exists(shareList, code))) {
        if (std::chrono::steady_clock::now() > deadline || exited(_smbd)) {
            _smbd = -1;
            stop();
            if (problem)
                *problem = "Samba tests need smbd to come up (see " + logFolder().string() + ")";
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    // Reached without waiting when smbd could not be spawned. stop() then ends the other daemon if
    // that one did start, and resets both pids.
    if (_smbd <= 0 || _dcerpcd <= 0) {
        stop();
        if (problem)
            *problem = "Samba tests need smbd and samba-dcerpcd to start";
        return false;
    }
    return true;
}

std::string SambaServer::url(const std::string& share) const {
    return "smb://" + host() + ":" + std::to_string(_port) + "/" + share;
}

fs::path SambaServer::shareFolder(const std::string& share) const {
    return _folder / "shares" / share;
}

void SambaServer::stop() {
    for (const pid_t leader : {_smbd, _dcerpcd}) {
        if (leader <= 0)
            continue;
        // The leader goes first, since smbd would otherwise fork new workers for clients that
        // reconnect. Its children keep the session id after it has gone, so they can still be
        // found by its pid.
        terminateChild(leader);
        // smbd's workers (one per client connection) and samba-dcerpcd's helpers would leave in a while by
        // themselves; a stopped server must drop its clients now.
        for (int waited = 0; waited < 3000; waited += 20) {
            // The list is read anew in each round, as members leave at different times. They get
            // SIGTERM for about two seconds, then SIGKILL for about one more.
            const auto members = sessionMembers(leader);
            if (members.empty())
                break;
            for (const pid_t member : members)
                ::kill(member, waited < 2000 ? SIGTERM : SIGKILL);
            std::this_thread::sleep_for(20ms);
        }
    }
    _smbd = _dcerpcd = -1;
    // The port is kept for the next launch(), whose accepts() would take a listener that is still
    // closing for the new server. The wait ends after about five seconds at the latest.
    for (int waited = 0; waited < 5000 && _port != 0 && accepts(_port); waited += 20)
        std::this_thread::sleep_for(20ms);
}

// Port, configuration, accounts and share contents stay as they are, so URLs handed out earlier
// remain valid; connections that were open are dropped.
bool SambaServer::restart(std::string* problem) {
    stop();
    return launch(problem);
}

SambaServer::~SambaServer() {
    // The daemons have to be gone before the folder is deleted, as they keep their databases,
    // sockets and logs in it.
    stop();
    std::error_code code;
    if (!_folder.empty())
        fs::remove_all(_folder, code);
}

} // namespace kl::test
