#include "tests/Support/MachineDisks.h"

#include "tests/Support/ChildProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sstream>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kl::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr char kUdisksd[] = "/usr/libexec/udisks2/udisksd";
constexpr char kUdevd[] = "/lib/systemd/systemd-udevd";
constexpr char kPolkitd[] = "/usr/lib/polkit-1/polkitd";
constexpr char kPolkitActions[] = "/usr/share/polkit-1/actions";
constexpr char kKeelsonAction[] = "org.keelson.settings.administer";
// Shared by every test program that uses udev here: whoever started udevd stops it only when no other
// program still holds the lock.
constexpr char kUdevLockFolder[] = "/run/keelson-tests";

// Starts a program (PATH searched) in this environment; stdout to a pipe when `output` is given.
pid_t spawnProgram(const std::vector<std::string>& arguments, int* output) {
    const auto child = spawnChild(arguments, std::nullopt, false, output != nullptr);
    if (!child)
        return -1;
    if (output)
        *output = child->output;
    return child->pid;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

bool processRuns(std::string_view command) {
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return false;
    bool found = false;
    while (dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        const std::string comm = trimmed(readFile(fs::path("/proc") / entry->d_name / "comm"));
        const std::string stat = readFile(fs::path("/proc") / entry->d_name / "stat");
        // A zombie runs nothing.
        const auto close = stat.rfind(')');
        const bool zombie = close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
        if (comm == command && !zombie) {
            found = true;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

// The mount table writes a space, tab, newline and backslash in a path as \040, \011, \012 and \134.
std::string unescapeMountPath(const std::string& escaped) {
    std::string path;
    for (size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] == '\\' && i + 3 < escaped.size() &&
            std::isdigit(static_cast<unsigned char>(escaped[i + 1]))) {
            path.push_back(static_cast<char>(std::stoi(escaped.substr(i + 1, 3), nullptr, 8)));
            i += 3;
        } else {
            path.push_back(escaped[i]);
        }
    }
    return path;
}

// The mount points of the device and its partitions ("/dev/loop3", "/dev/loop3p1", …).
std::vector<std::string> mountPointsOf(const std::string& device) {
    std::vector<std::string> points;
    std::istringstream table(readFile("/proc/self/mounts"));
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string source, target;
        fields >> source >> target;
        if (source == device || (source.rfind(device + "p", 0) == 0))
            points.push_back(unescapeMountPath(target));
    }
    return points;
}

// Whether the test program that made a fixture folder has ended (folders of older fixtures say nothing).
bool programEnded(const fs::path& folder) {
    const std::string recorded = trimmed(readFile(folder / "program.pid"));
    const pid_t program = recorded.empty() ? 0 : static_cast<pid_t>(std::atoi(recorded.c_str()));
    return program > 0 && ::kill(program, 0) != 0 && errno == ESRCH;
}

// Loop disks of a test program that a signal or a sanitizer ended before it could detach them: their image
// lies in a fixture folder whose program (its "program.pid") is gone. Only such disks are touched.
void detachLeftoversOfEndedPrograms() {
    std::error_code code;
    const fs::path temporary = fs::temp_directory_path();
    for (fs::directory_iterator it("/sys/block", code), end; !code && it != end; it.increment(code)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("loop", 0) != 0)
            continue;
        std::string backing = trimmed(readFile(it->path() / "loop" / "backing_file"));
        if (const auto deleted = backing.rfind(" (deleted)"); deleted != std::string::npos)
            backing.erase(deleted);
        const fs::path image(backing);
        const fs::path folder = image.parent_path();
        if (backing.empty() || folder.parent_path() != temporary ||
            folder.filename().string().rfind("kl-machine-", 0) != 0 ||
            image.filename().string().rfind("disk-", 0) != 0)
            continue;
        // A folder goes only when its program stops, after its disks: a disk whose folder is gone was left.
        std::error_code missing;
        if (fs::exists(folder, missing) && !programEnded(folder))
            continue;
        const std::string device = "/dev/" + name;
        for (const std::string& point : mountPointsOf(device))
            ::umount2(point.c_str(), MNT_DETACH);
        runProgram({"losetup", "-d", device});
    }
    // Their folders (the bus socket, the images) once no disk uses them any more.
    for (fs::directory_iterator it(temporary, code), end; !code && it != end; it.increment(code)) {
        const fs::path folder = it->path();
        if (folder.filename().string().rfind("kl-machine-", 0) != 0)
            continue;
        if (!programEnded(folder))
            continue;
        bool inUse = false;
        for (fs::directory_iterator disk("/sys/block", code); !code && disk != end; disk.increment(code))
            inUse = inUse ||
                    trimmed(readFile(disk->path() / "loop" / "backing_file")).rfind(folder.string(), 0) == 0;
        if (!inUse) {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    }
}

// Whether a name is owned on the bus of DBUS_SYSTEM_BUS_ADDRESS.
bool nameHasOwner(const std::string& name) {
    std::string output;
    runProgram({"dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                "org.freedesktop.DBus.NameHasOwner", "string:" + name},
               &output);
    return output.find("boolean true") != std::string::npos;
}

// The private bus: root may own and send anything. With polkit, polkitd's user owns polkit's name and every
// user may call udisks2 and polkit (and get their replies and signals), as the machine's system bus allows.
std::string busConfiguration(const fs::path& socket, const std::optional<std::string>& polkitUser) {
    std::ostringstream config;
    config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>system</type><listen>unix:path="
           << socket.string()
           << "</listen><auth>EXTERNAL</auth><policy user=\"root\"><allow own=\"*\"/>"
              "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy>";
    if (polkitUser)
        config << "<policy user=\"" << *polkitUser
               << "\"><allow own=\"org.freedesktop.PolicyKit1\"/></policy>"
                  "<policy context=\"default\"><allow user=\"*\"/><deny own=\"*\"/>"
                  "<deny send_type=\"method_call\"/><allow send_type=\"signal\"/>"
                  "<allow send_requested_reply=\"true\" send_type=\"method_return\"/>"
                  "<allow send_requested_reply=\"true\" send_type=\"error\"/>"
                  "<allow receive_type=\"method_call\"/><allow receive_type=\"method_return\"/>"
                  "<allow receive_type=\"error\"/><allow receive_type=\"signal\"/>"
                  "<allow send_destination=\"org.freedesktop.DBus\"/>"
                  "<allow send_destination=\"org.freedesktop.UDisks2\"/>"
                  "<allow send_destination=\"org.freedesktop.PolicyKit1\"/></policy></busconfig>\n";
    else
        config << "<policy context=\"default\"><deny own=\"*\"/>"
                  "<allow send_destination=\"org.freedesktop.DBus\"/></policy></busconfig>\n";
    return config.str();
}

// Keelson's action, as the sources have it.
fs::path keelsonPolicy() {
    const char* source = std::getenv("KL_SOURCE_DIR");
    return source ? fs::path(source) / "Platform/Services/Authorization/Resources/org.keelson.settings.policy"
                  : fs::path();
}

// The user of a process, from /proc; nullopt when it is gone.
std::optional<uid_t> ownerOf(pid_t process) {
    struct stat info {};
    if (::stat((fs::path("/proc") / std::to_string(process)).c_str(), &info) != 0)
        return std::nullopt;
    return info.st_uid;
}

std::unique_ptr<MachineDisks>& sharedInstance() {
    static std::unique_ptr<MachineDisks> instance;
    return instance;
}

} // namespace

int runProgram(const std::vector<std::string>& arguments, std::string* output) {
    int pipe = -1;
    const pid_t pid = spawnProgram(arguments, output ? &pipe : nullptr);
    if (pid < 0)
        return -1;
    if (output) {
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(pipe, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            output->append(buffer, static_cast<size_t>(got));
        }
        ::close(pipe);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

MachineDisks* MachineDisks::shared(std::string* problem) {
    return start(false, problem);
}

MachineDisks* MachineDisks::sharedWithPolkit(std::string* problem) {
    return start(true, problem);
}

MachineDisks* MachineDisks::start(bool polkit, std::string* problem) {
    static std::string failure;
    static std::optional<bool> tried;
    auto& instance = sharedInstance();
    if (tried) {
        if (*tried != polkit) {
            if (problem)
                *problem = polkit ? "this test program started udisks2 without polkit"
                                  : "this test program started udisks2 with polkit";
            return nullptr;
        }
        if (!instance && problem)
            *problem = failure;
        return instance.get();
    }
    tried = polkit;
    auto fail = [&](std::string reason) -> MachineDisks* {
        failure = "machine disk tests need " + reason;
        if (problem)
            *problem = failure;
        instance.reset();
        return nullptr;
    };
    if (::geteuid() != 0)
        return fail("root (loop devices and udisks2 operations)");
    if (::access("/dev/loop-control", R_OK | W_OK) != 0)
        return fail("loop devices (/dev/loop-control is missing)");
    for (const char* program : {kUdisksd, "/usr/bin/udisksctl", "/usr/bin/dbus-daemon"})
        if (::access(program, X_OK) != 0)
            return fail(std::string(program) + " (Debian's udisks2 and dbus-daemon)");
    std::optional<std::string> polkitUser;
    if (polkit) {
        for (const char* program : {kPolkitd, "/usr/bin/pkcheck"})
            if (::access(program, X_OK) != 0)
                return fail(std::string(program) + " (Debian's polkitd) for the tests with polkit");
        // polkitd changes to a user of its own, which must own polkit's name on the bus.
        const passwd* user = ::getpwnam("polkitd");
        if (!user)
            return fail("the user polkitd (Debian's polkitd) for the tests with polkit");
        polkitUser = user->pw_name;
        if (!::getpwuid(kTestUser))
            return fail("a user " + std::to_string(kTestUser) + " (nobody) for the tests with polkit");
        if (keelsonPolicy().empty() || !fs::exists(keelsonPolicy()))
            return fail("Keelson's polkit action (under KL_SOURCE_DIR) for the tests with polkit");
    }

    detachLeftoversOfEndedPrograms();
    std::unique_ptr<MachineDisks> service(new MachineDisks);
    std::string pattern = (fs::temp_directory_path() / "kl-machine-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        return fail("a temporary folder");
    service->_folder = pattern;
    std::ofstream(service->_folder / "program.pid") << ::getpid() << "\n";
    // Other users reach the bus socket in it (its files keep their own modes).
    std::error_code searchable;
    if (polkit)
        fs::permissions(service->_folder, fs::perms(0711), fs::perm_options::replace, searchable);

    // udev: udisksd learns of devices through it. Start one only if none runs; the lock says who else uses
    // the one that runs.
    std::error_code code;
    fs::create_directories(kUdevLockFolder, code);
    service->_udevLock =
        ::open((fs::path(kUdevLockFolder) / "udevd.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (service->_udevLock < 0)
        return fail("a lock file in /run/keelson-tests");
    ::flock(service->_udevLock, LOCK_EX);
    if (!processRuns("systemd-udevd")) {
        if (::access(kUdevd, X_OK) != 0) {
            ::flock(service->_udevLock, LOCK_UN);
            return fail("systemd-udevd (Debian's udev), since none runs");
        }
        const pid_t udevd = spawnProgram({kUdevd}, nullptr);
        if (udevd < 0 || !waitFor([] { return processRuns("systemd-udevd"); }, 5s)) {
            ::flock(service->_udevLock, LOCK_UN);
            return fail("systemd-udevd to start");
        }
        std::ofstream(fs::path(kUdevLockFolder) / "udevd.pid") << udevd << "\n";
    }
    ::flock(service->_udevLock, LOCK_SH);

    const fs::path socket = service->_folder / "system_bus_socket";
    const fs::path config = service->_folder / "system-bus.conf";
    std::ofstream(config) << busConfiguration(socket, polkitUser);
    // The private daemons end with the test program even when a sanitizer or a signal ends it first
    // (the signal comes when the thread that started them ends: the program's main thread here).
    service->_bus = spawnProgram({"setpriv", "--pdeathsig", "TERM", "--", "dbus-daemon",
                                  "--config-file=" + config.string(), "--nofork"},
                                 nullptr);
    if (service->_bus < 0 || !waitFor([&] { return fs::exists(socket); }, 5s))
        return fail("dbus-daemon to start a private system bus");
    service->_address = "unix:path=" + socket.string();
    if (const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"))
        service->_previousAddress = previous;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", service->_address.c_str(), 1);

    // Before udisksd, which looks for polkit when it starts.
    std::string polkitProblem;
    if (polkit && !service->startPolkit(&polkitProblem))
        return fail(polkitProblem);

    service->_udisks =
        spawnProgram({"setpriv", "--pdeathsig", "TERM", "--", kUdisksd, "--no-sigint"}, nullptr);
    // Up once it owns its name (udisksctl status answers 0 even without a daemon).
    const bool up =
        service->_udisks > 0 && waitFor([] { return nameHasOwner("org.freedesktop.UDisks2"); }, 20s);
    if (!up)
        return fail("udisksd to come up on the private system bus");
    instance = std::move(service);
    // Stops the daemons when the program ends, also after a failed test.
    std::atexit([] { sharedInstance().reset(); });
    return instance.get();
}

bool MachineDisks::writeRule(bool allowed) {
    const passwd* testUser = ::getpwuid(kTestUser);
    const std::string user = testUser ? testUser->pw_name : "nobody";
    const fs::path rules = _folder / "polkit" / "rules";
    const fs::path written = rules / "50-keelson-tests.new";
    {
        // polkitd reads only names that end in .rules: a half-written file is never taken.
        std::ofstream out(written, std::ios::trunc);
        out << "// Keelson's tests: root may, the test user as the test says, everyone else not.\n"
               "polkit.addRule(function(action, subject) {\n"
               "    if (subject.user == \"root\")\n"
               "        return polkit.Result.YES;\n"
               "    var ours = action.id == \""
            << kKeelsonAction
            << "\" || action.id.indexOf(\"org.freedesktop.udisks2.\") == 0;\n"
               "    if (ours && subject.user == \""
            << user << "\")\n        return polkit.Result." << (allowed ? "YES" : "NO")
            << ";\n"
               "    return polkit.Result.NO;\n"
               "});\n";
        if (!out.flush())
            return false;
    }
    std::error_code code;
    fs::permissions(written, fs::perms(0644), fs::perm_options::replace, code);
    if (!code)
        fs::rename(written, rules / "50-keelson-tests.rules", code);
    return !code;
}

bool MachineDisks::startPolkit(std::string* problem) {
    // The folders polkitd sees instead of the fixed ones: in the test's folder, readable by its user.
    const fs::path base = _folder / "polkit";
    const fs::path actions = base / "actions", rules = base / "rules", noRules = base / "no-rules";
    std::error_code code;
    for (const fs::path& folder : {base, actions, rules, noRules})
        if (!code) {
            fs::create_directories(folder, code);
            fs::permissions(folder, fs::perms(0755), fs::perm_options::replace, code);
        }
    // The machine's actions (udisks2's among them) and ours.
    for (fs::directory_iterator it(kPolkitActions, code), end; !code && it != end; it.increment(code))
        if (it->path().extension() == ".policy")
            fs::copy_file(it->path(), actions / it->path().filename(), code);
    if (!code)
        fs::copy_file(keelsonPolicy(), actions / keelsonPolicy().filename(),
                      fs::copy_options::overwrite_existing, code);
    if (!code)
        fs::permissions(actions / keelsonPolicy().filename(), fs::perms(0644), fs::perm_options::replace,
                        code);
    if (code || !writeRule(true)) {
        *problem = "polkit's actions and rules in " + base.string() + " for the tests with polkit";
        return false;
    }

    // The child only makes system calls until it runs polkitd: everything it uses is made before the fork.
    const std::string actionsText = actions.string(), rulesText = rules.string(),
                      noRulesText = noRules.string(), logText = (base / "polkitd.log").string();
    const int log = ::open(logText.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    char* const arguments[] = {const_cast<char*>(kPolkitd), const_cast<char*>("--no-debug"), nullptr};
    const pid_t child = log >= 0 && null >= 0 ? ::fork() : -1;
    if (child == 0) {
        // Ends with the test program. polkitd's change of user clears this, but then it ends with the
        // private bus, whose dbus-daemon ends with the program.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::dup2(null, 0) < 0 || ::dup2(log, 1) < 0 || ::dup2(log, 2) < 0 || ::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(actionsText.c_str(), kPolkitActions, nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(rulesText.c_str(), "/etc/polkit-1/rules.d", nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(noRulesText.c_str(), "/usr/share/polkit-1/rules.d", nullptr, MS_BIND, nullptr) != 0)
            ::_exit(126);
        ::execve(kPolkitd, arguments, environ);
        ::_exit(127);
    }
    if (log >= 0)
        ::close(log);
    if (null >= 0)
        ::close(null);
    _polkit = child;
    if (child > 0 && waitFor([] { return nameHasOwner("org.freedesktop.PolicyKit1"); }, 10s))
        return true;
    int status = 0;
    const bool ended = child > 0 && ::waitpid(child, &status, WNOHANG) == child;
    if (ended)
        _polkit = -1;
    *problem = ended && WIFEXITED(status) && WEXITSTATUS(status) == 126
                   ? "a private mount namespace with polkit's folders bound over the fixed ones (unshare, "
                     "mount: root with CAP_SYS_ADMIN) for the tests with polkit"
                   : "polkitd to come up on the private system bus: " + readFile(base / "polkitd.log");
    return false;
}

bool MachineDisks::setTestUserAllowed(bool allowed, std::string* problem) {
    auto fail = [&](std::string reason) {
        if (problem)
            *problem = std::move(reason);
        return false;
    };
    if (!hasPolkit())
        return fail("no polkitd runs: this test program started udisks2 without polkit");
    if (!writeRule(allowed))
        return fail("the polkit rule could not be written");
    // A process of the test user to ask about, until polkitd answers by the new rule.
    const auto probe = spawnChild(asTestUser({"sleep", "30"}), std::nullopt, false, false);
    if (!probe)
        return fail("setpriv could not start a process of the test user");
    std::string reason = "polkitd went on answering by the old rule";
    const bool taken = waitFor([&] { return ownerOf(probe->pid) == kTestUser; }, 5s) &&
                       waitFor(
                           [&] {
                               const auto answer = polkitAuthorizes(probe->pid, kKeelsonAction, &reason);
                               return answer && *answer == allowed;
                           },
                           10s);
    terminateChild(probe->pid);
    return taken || fail(reason);
}

void MachineDisks::stop() {
    terminateChild(_udisks);
    terminateChild(_polkit);
    terminateChild(_bus);
    _udisks = _polkit = _bus = -1;
    if (_previousAddress)
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", _previousAddress->c_str(), 1);
    else
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (_udevLock >= 0) {
        // The last user stops the udevd that one of us started.
        if (::flock(_udevLock, LOCK_EX | LOCK_NB) == 0) {
            const fs::path pidFile = fs::path(kUdevLockFolder) / "udevd.pid";
            const std::string text = trimmed(readFile(pidFile));
            const pid_t udevd = text.empty() ? -1 : static_cast<pid_t>(std::atol(text.c_str()));
            if (udevd > 0 &&
                trimmed(readFile(fs::path("/proc") / std::to_string(udevd) / "comm")) == "systemd-udevd")
                terminateChild(udevd);
            std::error_code code;
            fs::remove(pidFile, code);
        }
        ::close(_udevLock);
        _udevLock = -1;
    }
    std::error_code code;
    if (!_folder.empty())
        fs::remove_all(_folder, code);
}

MachineDisks::~MachineDisks() {
    stop();
}

std::optional<bool> polkitAuthorizes(pid_t process, const std::string& action, std::string* problem) {
    auto fail = [&](std::string reason) -> std::optional<bool> {
        if (problem)
            *problem = std::move(reason);
        return std::nullopt;
    };
    // The start time is the 22nd field of stat, the 20th after the command's closing parenthesis.
    const std::string stat = readFile(fs::path("/proc") / std::to_string(process) / "stat");
    const auto close = stat.rfind(')');
    std::string start;
    if (close != std::string::npos) {
        std::istringstream fields(stat.substr(close + 1));
        for (int field = 3; field <= 22 && fields >> start; ++field) {
        }
    }
    const auto owner = ownerOf(process);
    if (start.empty() || !owner)
        return fail("no process " + std::to_string(process));
    std::string output;
    const int status = runProgram({"pkcheck", "--process",
                                   std::to_string(process) + "," + start + "," + std::to_string(*owner),
                                   "--action-id", action},
                                  &output);
    // 0: authorized; 1 not authorized, 2 only after authentication, 3 dismissed: not.
    if (status >= 0 && status <= 3)
        return status == 0;
    return fail("pkcheck ended with " + std::to_string(status) + ": " + output);
}

std::vector<std::string> asTestUser(const std::vector<std::string>& command) {
    std::vector<std::string> arguments{"setpriv",
                                       "--reuid",
                                       std::to_string(MachineDisks::kTestUser),
                                       "--regid",
                                       std::to_string(MachineDisks::kTestGroup),
                                       "--clear-groups",
                                       "--"};
    arguments.insert(arguments.end(), command.begin(), command.end());
    return arguments;
}

std::unique_ptr<LoopDisk> LoopDisk::attach(MachineDisks& service, int64_t size, std::string* problem) {
    auto fail = [&](std::string reason) -> std::unique_ptr<LoopDisk> {
        if (problem)
            *problem = std::move(reason);
        return nullptr;
    };
    std::unique_ptr<LoopDisk> disk(new LoopDisk);
    disk->_busAddress = service.busAddress();
    std::string pattern = (service.folder() / "disk-XXXXXX.img").string();
    const int fd = ::mkstemps(pattern.data(), 4);
    if (fd < 0)
        return fail("no image file");
    const bool sized = ::ftruncate(fd, size) == 0;
    ::close(fd);
    disk->_image = pattern;
    if (!sized)
        return fail("the image file could not be sized");
    std::string reason;
    if (!disk->setUp(&reason))
        return fail(reason);
    return disk;
}

bool LoopDisk::setUp(std::string* problem) {
    std::string output;
    if (runProgram({"udisksctl", "loop-setup", "--no-user-interaction", "-f", _image.string()}, &output) !=
        0) {
        *problem = "udisksctl loop-setup failed: " + output;
        return false;
    }
    // "Mapped file /tmp/…/disk.img as /dev/loop3."
    const auto at = output.rfind(" as /dev/");
    if (at == std::string::npos) {
        *problem = "udisksctl loop-setup said: " + output;
        return false;
    }
    std::string device = trimmed(output.substr(at + 4));
    if (!device.empty() && device.back() == '.')
        device.pop_back();
    _device = device;
    _attached = true;
    if (!owns(_device)) {
        *problem = "the loop device does not show our image as its backing file";
        return false;
    }
    return true;
}

bool LoopDisk::reattach(std::string* problem) {
    std::string reason;
    if (_attached) {
        reason = "the image is still attached";
    } else if (setUp(&reason)) {
        // A loop device without partition scanning shows the map of a reattached image only when asked.
        if (!fs::exists(fs::path("/sys/block") / name() / (name() + "p1")))
            runProgram({"partx", "-a", _device});
        return true;
    }
    if (problem)
        *problem = reason;
    return false;
}

std::string LoopDisk::name() const {
    return fs::path(_device).filename().string();
}

bool LoopDisk::owns(const std::string& device) const {
    if (!_attached)
        return false;
    std::string name = device.rfind("/dev/", 0) == 0 ? device.substr(5) : device;
    const std::string whole = this->name();
    if (name != whole && name.rfind(whole + "p", 0) != 0)
        return false;
    const std::string backing = trimmed(readFile(fs::path("/sys/block") / whole / "loop" / "backing_file"));
    std::error_code code;
    return !backing.empty() && fs::equivalent(backing, _image, code);
}

bool LoopDisk::runOnOwnDevice(const std::vector<std::string>& command, const std::string& device) const {
    if (!owns(device))
        return false;
    if (runProgram(command) != 0)
        return false;
    // What udev's watch of the device would report, at once: udisksd reads the new contents.
    runProgram({"udevadm", "trigger", "--action=change", "--settle", device});
    return true;
}

bool LoopDisk::detach() {
    if (!_attached)
        return true;
    // Something of a failed test may still hold a file open: then the mount goes once it is closed.
    for (const std::string& point : mountPointsOf(_device))
        if (::umount2(point.c_str(), 0) != 0)
            ::umount2(point.c_str(), MNT_DETACH);
    std::string output;
    if (runProgram({"udisksctl", "loop-delete", "--no-user-interaction", "-b", _device}, &output) != 0 &&
        owns(_device))
        runProgram({"losetup", "-d", _device});
    _attached = !waitFor(
        [this] {
            return trimmed(readFile(fs::path("/sys/block") / name() / "loop" / "backing_file")).empty();
        },
        5s);
    return !_attached;
}

LoopDisk::~LoopDisk() {
    detach();
    std::error_code code;
    if (!_image.empty())
        fs::remove(_image, code);
}

} // namespace kl::test
