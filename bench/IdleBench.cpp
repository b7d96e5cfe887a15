// Idle means idle: how often the pane (keelson-settings, its window offscreen) and keelsond wake up while
// nothing happens, on a fresh demo world. Each program is started beside this one, left to settle, and its
// threads' voluntary context switches (each one a wake-up that ended in sleep) are counted over a few
// seconds. The target is 0 a second for both.
//
//   IdleBench [--seconds N] [--settle N]   (other arguments, such as Google Benchmark's, are ignored)
//
// Threads of a pool that end after being idle for a while (Qt's end after 30 s) count once each; to see
// the steady state after that, settle longer than that.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Starts `program` with `arguments` and the extra environment, its output to /dev/null.
pid_t start(const fs::path& program, const std::vector<std::string>& arguments,
            const std::vector<std::string>& environment) {
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    for (const std::string& entry : environment)
        ::putenv(const_cast<char*>(entry.c_str()));
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
}

int finish(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The voluntary context switches of each of a process's threads so far, by thread id; empty when the
// process is gone.
std::map<long, long long> wakeUps(pid_t pid) {
    const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
    std::map<long, long long> counts;
    std::error_code error;
    fs::directory_iterator it(tasks, error), end;
    for (; !error && it != end; it.increment(error)) {
        std::ifstream status(it->path() / "status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                counts[std::atol(it->path().filename().c_str())] =
                    std::atoll(line.c_str() + std::strlen("voluntary_ctxt_switches:"));
    }
    return counts;
}

// Wake-ups a second over `seconds`: what each thread added, a new thread's whole count, and one for each
// thread that ended meanwhile (it woke at least to end); negative when the process went.
double measure(pid_t pid, int seconds) {
    const auto before = wakeUps(pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto after = wakeUps(pid);
    if (before.empty() || after.empty())
        return -1;
    long long total = 0;
    for (const auto& [thread, count] : after) {
        const auto earlier = before.find(thread);
        total += earlier == before.end() ? count : count - earlier->second;
    }
    for (const auto& [thread, count] : before)
        if (!after.count(thread))
            ++total;
    return static_cast<double>(total) / seconds;
}

} // namespace

int main(int argc, char** argv) {
    int seconds = 5;
    int settle = 3;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--settle") == 0)
            settle = std::max(1, std::atoi(argv[i + 1]));
    }

    const fs::path here = fs::canonical("/proc/self/exe").parent_path();
    char pattern[] = "/tmp/kl-idle-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("IdleBench: mkdtemp");
        return 1;
    }
    const fs::path scratch = pattern;
    const fs::path world = scratch / "world";
    if (finish(start(here / "keelson-world", {"create-demo", world.string()}, {})) != 0) {
        std::fprintf(stderr, "IdleBench: could not make the demo world with %s\n",
                     (here / "keelson-world").c_str());
        fs::remove_all(scratch);
        return 1;
    }
    const std::vector<std::string> environment = {
        "QT_QPA_PLATFORM=offscreen", "XDG_STATE_HOME=" + (scratch / "state").string(),
        "XDG_RUNTIME_DIR=" + (scratch / "runtime").string(), "KL_LOG_LEVEL=error"};
    fs::create_directories(scratch / "runtime");
    fs::permissions(scratch / "runtime", fs::perms::owner_all);

    const pid_t daemon = start(here / "keelsond", {"--world", world.string(), "--foreground"}, environment);
    const pid_t pane = start(here / "keelson-settings", {"--world", world.string()}, environment);
    std::this_thread::sleep_for(std::chrono::seconds(settle)); // the first snapshot, the first paint

    std::printf("Wake-ups a second with nothing happening, over %d s (target 0):\n", seconds);
    const double paneRate = measure(pane, seconds);
    const double daemonRate = measure(daemon, seconds);
    auto row = [](const char* name, double rate) {
        if (rate < 0)
            std::printf("  %-18s did not stay up\n", name);
        else
            std::printf("  %-18s %6.2f /s%s\n", name, rate, rate == 0 ? "" : "  (target 0)");
    };
    row("keelson-settings", paneRate);
    row("keelsond", daemonRate);

    for (pid_t pid : {pane, daemon})
        ::kill(pid, SIGTERM);
    finish(pane);
    finish(daemon);
    fs::remove_all(scratch);
    return paneRate < 0 || daemonRate < 0 ? 1 : 0;
}
