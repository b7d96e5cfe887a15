// Start-up against its floor, under a private Xvfb: from process start to the first paint of a window, and
// the memory that process holds once idle, for
//   - a bare Qt window that paints one label (bare-qt-window, beside this program),
//   - keelson-settings on the demo world, with its first snapshot on screen,
//   - keelson-settings on the demo world with --files small files added to the included Data volume.
// The runs are interleaved (each round starts them in a shuffled order) and each figure is the median of
// --runs rounds, after one round to warm the caches. A program tells its first paint by writing
// "first-paint NANOSECONDS" (CLOCK_MONOTONIC) to the descriptor named in KL_FIRST_PAINT_FD.
//
//   StartupBench [--runs N] [--files N] [--settle-ms N] [--compare KEELSON_SETTINGS]
//
// --compare measures another build of keelson-settings in the same rounds (one with the same first-paint
// line), so that a change is seen before and after against the same floor.
// Without Xvfb, or when it does not start, the program says so and exits with 0.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numeric>
#include <optional>
#include <poll.h>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The descriptor the measured programs write their line to; far from anything the bench itself opens.
constexpr int kProbeDescriptor = 100;
constexpr auto kPaintTimeout = std::chrono::seconds(30);
// Between two starts, so that one's exit does not weigh on the next.
constexpr auto kPause = std::chrono::milliseconds(200);

struct Options {
    int runs = 7;
    int files = 10'000;
    int settleMs = 1'000;
    std::string compare; // another build of keelson-settings, measured beside this one (before and after)
};

int64_t monotonicNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

// Reads from `fd` until end of file or the deadline; what came.
std::string readUntilClosed(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string text;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        if (left <= 0)
            return text;
        pollfd pfd{fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return text;
        char buffer[256];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return text;
        text.append(buffer, static_cast<size_t>(got));
        if (text.find('\n') != std::string::npos)
            return text;
    }
}

std::optional<long> residentKilobytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return std::nullopt;
}

// Ends a child: SIGTERM, and SIGKILL when it has not gone within five seconds.
void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

class Environment {
public:
    // The bench's own environment without the variables that would choose another screen.
    Environment() {
        for (char** entry = environ; *entry; ++entry) {
            const std::string_view text(*entry);
            if (text.starts_with("DISPLAY=") || text.starts_with("WAYLAND_DISPLAY=") ||
                text.starts_with("QT_QPA_PLATFORM=") || text.starts_with("KL_FIRST_PAINT_FD="))
                continue;
            _entries.emplace_back(text);
        }
    }
    void set(const std::string& name, const std::string& value) { _entries.push_back(name + "=" + value); }
    std::vector<char*> pointers() {
        std::vector<char*> out;
        for (auto& entry : _entries)
            out.push_back(entry.data());
        out.push_back(nullptr);
        return out;
    }

private:
    std::vector<std::string> _entries;
};

std::vector<char*> argumentPointers(std::vector<std::string>& arguments) {
    std::vector<char*> out;
    for (auto& argument : arguments)
        out.push_back(argument.data());
    out.push_back(nullptr);
    return out;
}

// A private X server; stopped with the object.
class Xvfb {
public:
    static std::optional<Xvfb> start(std::string* problem) {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) {
            *problem = std::strerror(errno);
            return std::nullopt;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe[1], kProbeDescriptor);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> arguments = {"Xvfb",      "-displayfd", std::to_string(kProbeDescriptor),
                                              "-screen",   "0",          "1280x1024x24",
                                              "-nolisten", "tcp"};
        auto argv = argumentPointers(arguments);
        pid_t pid = 0;
        const int failed = ::posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe[1]);
        if (failed != 0) {
            ::close(pipe[0]);
            *problem = std::string("cannot run Xvfb (Debian's xvfb package): ") + std::strerror(failed);
            return std::nullopt;
        }
        const std::string number =
            readUntilClosed(pipe[0], std::chrono::steady_clock::now() + std::chrono::seconds(10));
        ::close(pipe[0]);
        if (number.empty() || number.find_first_not_of("0123456789\n") != std::string::npos) {
            stop(pid);
            *problem = "Xvfb did not start";
            return std::nullopt;
        }
        return Xvfb(pid, ":" + number.substr(0, number.find('\n')));
    }
    Xvfb(Xvfb&& other) noexcept
        : _pid(std::exchange(other._pid, 0))
        , _display(std::move(other._display)) {}
    Xvfb& operator=(Xvfb&&) = delete;
    ~Xvfb() {
        if (_pid > 0)
            stop(_pid);
    }
    const std::string& display() const { return _display; }

private:
    Xvfb(pid_t pid, std::string display)
        : _pid(pid)
        , _display(std::move(display)) {}
    pid_t _pid;
    std::string _display;
};

struct Sample {
    double paintMs = 0;
    double rssMiB = 0;
};

struct Subject {
    std::string name;
    std::vector<std::string> arguments; // the program first
    std::vector<Sample> samples;
};

// One start of a subject: the time from the spawn to its first-paint line, then its memory once idle.
std::optional<Sample> measure(const Subject& subject, const std::string& display, int settleMs,
                              std::string* problem) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        *problem = std::strerror(errno);
        return std::nullopt;
    }
    Environment environment;
    environment.set("DISPLAY", display);
    environment.set("KL_FIRST_PAINT_FD", std::to_string(kProbeDescriptor));
    auto envp = environment.pointers();
    auto arguments = subject.arguments;
    auto argv = argumentPointers(arguments);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], kProbeDescriptor);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int64_t started = monotonicNanoseconds();
    const int failed = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    if (failed != 0) {
        ::close(pipe[0]);
        *problem = "cannot start " + subject.arguments[0] + ": " + std::strerror(failed);
        return std::nullopt;
    }
    const std::string line = readUntilClosed(pipe[0], std::chrono::steady_clock::now() + kPaintTimeout);
    ::close(pipe[0]);
    long long painted = 0;
    if (std::sscanf(line.c_str(), "first-paint %lld", &painted) != 1) {
        stop(pid);
        *problem = subject.name + " reported no first paint";
        return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
    const auto rss = residentKilobytes(pid);
    stop(pid);
    if (!rss) {
        *problem = subject.name + " ended before it was idle";
        return std::nullopt;
    }
    return Sample{static_cast<double>(painted - started) / 1e6, static_cast<double>(*rss) / 1024.0};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool run(const std::string& program, std::vector<std::string> arguments, std::string* problem) {
    arguments.insert(arguments.begin(), program);
    auto argv = argumentPointers(arguments);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int failed = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        *problem = "cannot start " + program + ": " + std::strerror(failed);
        return false;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *problem = program + " failed";
        return false;
    }
    return true;
}

// `count` small files under the volume, a hundred to a folder, as a user's documents would be.
bool addFiles(const fs::path& volume, int count, std::string* problem) {
    const fs::path top = volume / "Users" / "alex" / "Generated";
    std::error_code code;
    for (int i = 0; i < count; ++i) {
        const fs::path folder = top / ("folder " + std::to_string(i / 100));
        if (i % 100 == 0 && !fs::create_directories(folder, code) && code) {
            *problem = folder.string() + ": " + code.message();
            return false;
        }
        std::ofstream file(folder / ("note " + std::to_string(i) + ".txt"));
        file << "A small file of the user's, number " << i << ".\n";
        if (!file) {
            *problem = "cannot write under " + folder.string();
            return false;
        }
    }
    return true;
}

bool parse(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        // ./dev bench hands every program the same arguments; those of Google Benchmark are not ours.
        if (argument.starts_with("--benchmark_"))
            continue;
        if (argument == "--compare" && i + 1 < argc) {
            options->compare = argv[++i];
            continue;
        }
        int* target = argument == "--runs"        ? &options->runs
                      : argument == "--files"     ? &options->files
                      : argument == "--settle-ms" ? &options->settleMs
                                                  : nullptr;
        if (!target || i + 1 >= argc) {
            std::cerr << "usage: StartupBench [--runs N] [--files N] [--settle-ms N] [--compare "
                         "KEELSON_SETTINGS]\n";
            return false;
        }
        char* end = nullptr;
        const long value = std::strtol(argv[++i], &end, 10);
        if (*end != 0 || value < (target == &options->runs ? 1 : 0) || value > 10'000'000) {
            std::cerr << "StartupBench: " << argument << " wants a number\n";
            return false;
        }
        *target = static_cast<int>(value);
    }
    return true;
}

void printRatio(const char* what, double ratio, double target) {
    std::printf("    %-46s %5.2fx  (target <= %.2fx)  %s\n", what, ratio, target,
                ratio <= target ? "met" : "NOT MET");
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, &options))
        return 2;
    const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
    for (const char* name : {"bare-qt-window", "keelson-settings", "keelson-world"})
        if (!fs::exists(bin / name)) {
            std::cerr << "StartupBench: " << (bin / name).string() << " is missing; build it first\n";
            return 1;
        }

    std::string problem;
    auto xvfb = Xvfb::start(&problem);
    if (!xvfb) {
        std::cout << "StartupBench: skipped, no X server could be started: " << problem << "\n";
        return 0;
    }

    char pattern[] = "/tmp/keelson-startup-XXXXXX";
    if (!::mkdtemp(pattern)) {
        std::cerr << "StartupBench: cannot make a temporary folder: " << std::strerror(errno) << "\n";
        return 1;
    }
    const fs::path temporary(pattern);
    const fs::path demo = temporary / "demo";
    const fs::path large = temporary / "large";
    bool ok = run((bin / "keelson-world").string(), {"create-demo", demo.string()}, &problem) &&
              run((bin / "keelson-world").string(), {"create-demo", large.string()}, &problem) &&
              addFiles(large / "volumes" / "Data", options.files, &problem);

    const std::string files = std::to_string(options.files) + " files";
    std::vector<Subject> subjects = {{"bare Qt window", {(bin / "bare-qt-window").string()}, {}}};
    std::vector<std::pair<std::string, std::string>> programs = {
        {"keelson-settings", (bin / "keelson-settings").string()}};
    if (!options.compare.empty())
        programs.emplace_back("compared", options.compare);
    for (const auto& [name, program] : programs) {
        subjects.push_back({name + ", demo world", {program, "--world", demo.string()}, {}});
        subjects.push_back({name + ", " + files, {program, "--world", large.string()}, {}});
    }
    // Each round in an order of its own: a start right after another one's exit is slower (the X server
    // is still tearing down the last client), and a fixed order would give that cost to the same subject.
    std::mt19937 shuffle(16);
    std::vector<size_t> order(subjects.size());
    std::iota(order.begin(), order.end(), 0);
    for (int round = -1; ok && round < options.runs; ++round) {
        std::shuffle(order.begin(), order.end(), shuffle);
        for (size_t k = 0; ok && k < subjects.size(); ++k) {
            Subject& subject = subjects[order[k]];
            std::this_thread::sleep_for(kPause);
            const auto sample = measure(subject, xvfb->display(), options.settleMs, &problem);
            ok = sample.has_value();
            if (ok && round >= 0) // the first round only warms the caches
                subject.samples.push_back(*sample);
        }
    }
    std::error_code ignored;
    fs::remove_all(temporary, ignored);
    if (!ok) {
        std::cerr << "StartupBench: " << problem << "\n";
        return 1;
    }

    std::printf(
        "Start-up to the first paint (with the first snapshot), under Xvfb %s; median of %d interleaved "
        "runs, memory %d ms after the paint\n",
        xvfb->display().c_str(), options.runs, options.settleMs);
    std::printf("%-40s %12s %12s\n", "", "first paint", "idle RSS");
    std::vector<double> paint(subjects.size()), rss(subjects.size());
    for (size_t i = 0; i < subjects.size(); ++i) {
        std::vector<double> paints, memories;
        for (const auto& sample : subjects[i].samples) {
            paints.push_back(sample.paintMs);
            memories.push_back(sample.rssMiB);
        }
        paint[i] = median(paints);
        rss[i] = median(memories);
        std::printf("%-40s %9.1f ms %8.1f MiB\n", subjects[i].name.c_str(), paint[i], rss[i]);
    }
    for (size_t p = 0; p < programs.size(); ++p) {
        const size_t demoRow = 1 + 2 * p, largeRow = demoRow + 1;
        std::printf("  %s\n", programs[p].first.c_str());
        printRatio("demo world's first paint / bare window", paint[demoRow] / paint[0], 1.5);
        printRatio("demo world's idle memory / bare window", rss[demoRow] / rss[0], 1.25);
        printRatio(("first paint with " + files + " / demo world").c_str(), paint[largeRow] / paint[demoRow],
                   1.2);
    }
    return 0;
}
