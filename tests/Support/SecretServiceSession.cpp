/*
 * Brings up a throwaway D-Bus session bus with a gnome-keyring daemon on it, and takes both down
 * again. launch() does the work for start() and startAs() in a fixed order: folders, bus
 * configuration, bus, address, keyring, then polling until the default collection exists. Each
 * step needs the one before, as the keyring can only be started once the bus has printed its
 * address. Process IDs and the folder go into the session object as soon as they exist, so an
 * early return destroys the object and stop() clears up what was made so far.
 */
#include "tests/Support/SecretServiceSession.h"

#include "tests/Support/ChildProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace kl::test {

namespace fs = std::filesystem;

namespace {

// One line from a pipe, within the deadline.
std::optional<std::string> readLine(int fd, std::chrono::milliseconds timeout) {
    // Reads one byte at a time, so nothing after the newline is taken from the pipe. End of input,
    // a read error or the deadline before a newline gives nullopt, and a partial line is dropped.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd entry{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The wait is kept at 1 ms or more: the deadline may pass between the loop's check and
        // this call, and a negative timeout would make poll wait without limit. With 0.4 ms left
        // the cast gives 0, which becomes 1.
        if (::poll(&entry, 1, static_cast<int>(std::max<int64_t>(left.count(), 1))) <= 0)
            continue;
        char c = 0;
        const ssize_t got = ::read(fd, &c, 1);
        if (got <= 0)
            return std::nullopt;
        if (c == '\n')
            return line;
        line.push_back(c);
    }
    return std::nullopt;
}

// The command as the session's user: setpriv when it is another one.
std::vector<std::string> asUser(const std::optional<std::pair<uid_t, gid_t>>& user,
                                std::vector<std::string> command) {
    if (!user)
        return command;
    // For user 1000 and group 1000 this gives "setpriv --reuid 1000 --regid 1000 --clear-groups --
    // command...". The "--" keeps the command's own options from being read by setpriv, which then
    // replaces itself with the command, so the process ID stays the same.
    std::vector<std::string> arguments{
        "setpriv",        "--reuid", std::to_string(user->first), "--regid", std::to_string(user->second),
        "--clear-groups", "--"};
    arguments.insert(arguments.end(), command.begin(), command.end());
    return arguments;
}

// Runs dbus-send against the bus and returns what it printed.
std::string ask(const std::string& address, const std::vector<std::string>& request,
                const std::optional<std::pair<uid_t, gid_t>>& user) {
    std::vector<std::string> arguments{"dbus-send", "--bus=" + address, "--print-reply"};
    arguments.insert(arguments.end(), request.begin(), request.end());
    auto child =
        spawnChild(asUser(user, arguments), std::vector<std::string>{"PATH=/usr/bin:/bin"}, false, true);
    if (!child)
        return {};
    std::string output;
    char buffer[512];
    // Reads to the end of the output before waiting for the child; the other way round, a child
    // with a full pipe would never exit. The exit status is not looked at, so callers judge by the
    // text alone.
    for (;;) {
        const ssize_t got = ::read(child->output, buffer, sizeof buffer);
        if (got <= 0)
            break;
        output.append(buffer, static_cast<size_t>(got));
    }
    ::close(child->output);
    ::waitpid(child->pid, nullptr, 0);
    return output;
}

} // namespace

std::unique_ptr<SecretServiceSession> SecretServiceSession::start(std::string* problem) {
    return launch(std::nullopt, problem);
}

std::unique_ptr<SecretServiceSession> SecretServiceSession::startAs(uid_t user, gid_t group,
                                                                    std::string* problem) {
    return launch(std::make_pair(user, group), problem);
}

std::vector<std::string> SecretServiceSession::environment() const {
    return {"PATH=/usr/bin:/bin",
            "HOME=" + (_folder / "home").string(),
            "XDG_DATA_HOME=" + (_folder / "data").string(),
            "XDG_CONFIG_HOME=" + (_folder / "config").string(),
            "XDG_CACHE_HOME=" + (_folder / "cache").string(),
            "XDG_RUNTIME_DIR=" + (_folder / "run").string(),
            "DBUS_SESSION_BUS_ADDRESS=" + _address};
}

std::unique_ptr<SecretServiceSession>
SecretServiceSession::launch(std::optional<std::pair<uid_t, gid_t>> user, std::string* problem) {
    auto fail = [&](std::string text) -> std::unique_ptr<SecretServiceSession> {
        if (problem)
            *problem = std::move(text);
        return nullptr;
    };
    std::unique_ptr<SecretServiceSession> session(new SecretServiceSession);
    // mkdtemp writes the final name over the X's, so afterwards the pattern holds the real path.
    std::string pattern = (fs::temp_directory_path() / "kl-secrets-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        return fail("no temporary folder");
    session->_folder = pattern;
    for (const char* name : {"home", "data", "run", "config", "cache"})
        fs::create_directories(session->_folder / name);
    fs::permissions(session->_folder / "run", fs::perms::owner_all, fs::perm_options::replace);
    if (user) {
        // The user's own folders, as a home and a runtime folder are.
        std::error_code code;
        for (const auto& entry : fs::recursive_directory_iterator(session->_folder, code))
            if (::lchown(entry.path().c_str(), user->first, user->second) != 0)
                return fail("the session's folders could not be given to user " +
                            std::to_string(user->first));
        // The iterator above yields only what is inside the folder, so the folder itself is handed
        // over separately.
        if (::chown(session->_folder.c_str(), user->first, user->second) != 0)
            return fail("the session's folder could not be given to user " + std::to_string(user->first));
    }

    // Our own bus configuration: no service directories, so a request that comes too early fails instead of
    // starting the system's keyring with a prompt.
    const fs::path config = session->_folder / "bus.conf";
    // The stream is a temporary that closes at the end of this statement, so the configuration is
    // complete on disk before dbus-daemon reads it. With "unix:dir=" the daemon picks the socket's
    // name itself, which is why its address has to be read back.
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:dir="
        << session->_folder.string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";

    const std::vector<std::string> baseEnvironment{
        "PATH=/usr/bin:/bin",
        "HOME=" + (session->_folder / "home").string(),
        "XDG_DATA_HOME=" + (session->_folder / "data").string(),
        "XDG_CONFIG_HOME=" + (session->_folder / "config").string(),
        "XDG_CACHE_HOME=" + (session->_folder / "cache").string(),
        "XDG_RUNTIME_DIR=" + (session->_folder / "run").string(),
    };
    // --nofork keeps the daemon in the process we started, so the ID stored below is the one
    // stop() has to end.
    auto bus = spawnChild(
        asUser(user, {"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"}),
        baseEnvironment, false, true);
    if (!bus)
        return fail("dbus-daemon could not be started");
    session->_bus = bus->pid;
    const auto address = readLine(bus->output, std::chrono::seconds(10));
    ::close(bus->output);
    if (!address || address->empty())
        return fail("dbus-daemon printed no address");
    session->_address = *address;

    auto environment = baseEnvironment;
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + session->_address);
    auto keyring =
        spawnChild(asUser(user, {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}),
                   environment, true, false);
    if (!keyring)
        return fail("gnome-keyring-daemon could not be started");
    session->_keyring = keyring->pid;
    // An empty password and a newline: without them no login keyring is made and the daemon wants a prompt.
    const char newline = '\n';
    [[maybe_unused]] const ssize_t written = ::write(keyring->input, &newline, 1);
    ::close(keyring->input);

    // Ready once the default collection exists (the unlocked login keyring).
    bool ready = false;
    // At most 200 tries with 50 ms between them, so about 10 seconds of sleeping plus the time the
    // requests take.
    for (int attempt = 0; attempt < 200 && !ready; ++attempt) {
        const std::string reply = ask(session->_address,
                                      {"--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                                       "org.freedesktop.Secret.Service.ReadAlias", "string:default"},
                                      user);
        // ReadAlias answers with the path "/" while the alias has no collection, so a reply alone
        // is not enough; a path such as /org/freedesktop/secrets/collection/login is.
        ready = reply.find("/org/freedesktop/secrets/collection/") != std::string::npos;
        if (!ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ready)
        return fail("gnome-keyring-daemon did not offer an unlocked login keyring");

    // Past this point only the process's own environment changes, and a session for another user
    // leaves that alone.
    if (user)
        return session;
    // Copied into a string because setenv may invalidate what getenv returned. Left empty when the
    // variable was unset, so that stop() unsets it instead of restoring a value.
    if (const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        session->_previousAddress = previous;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session->_address.c_str(), 1);
    session->_environmentSet = true;
    return session;
}

void SecretServiceSession::stop() {
    // The destructor calls this again after an explicit stop(); the flag keeps it from signalling
    // process IDs that may belong to others by then.
    if (_stopped)
        return;
    _stopped = true;
    // The keyring goes first, while the bus it is connected to still runs.
    terminateChild(_keyring, 2000);
    terminateChild(_bus, 2000);
    if (_environmentSet && _previousAddress)
        ::setenv("DBUS_SESSION_BUS_ADDRESS", _previousAddress->c_str(), 1);
    else if (_environmentSet)
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // The error code overload keeps a failed removal from throwing, as this also runs in the
    // destructor.
    std::error_code code;
    fs::remove_all(_folder, code);
}

SecretServiceSession& SecretServiceSession::shared() {
    // Built once, on the first call; later calls return the same session, which is destroyed at
    // normal program exit.
    static std::unique_ptr<SecretServiceSession> session = [] {
        std::string problem;
        auto started = start(&problem);
        if (!started)
            ADD_FAILURE() << "No Secret Service for the tests: " << problem;
        return started;
    }();
    // A reference has to be returned, so without a session there is nothing to go on with; the
    // reason was already recorded above.
    if (!session)
        std::abort();
    return *session;
}

SecretServiceSession::~SecretServiceSession() {
    stop();
}

} // namespace kl::test
