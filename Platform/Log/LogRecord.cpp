/*
 * Fans each log record out to a list of sinks that any thread may change while records flow. A
 * record passed to dispatch goes to a snapshot of the process-wide registry's sinks; the stderr
 * and file sinks turn it into one readable line for spdlog, while a capture sink stores the record
 * itself for later queries. The registry is built on first use with the stderr sink already in it.
 * One mutex guards the sink list, each capture has its own, and level thresholds are atomics.
 */
#include "Platform/Log/LogRecord.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <shared_mutex>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kl::log {

namespace {

spdlog::level::level_enum spdlogLevel(Level level) {
    switch (level) {
    case Level::Debug:
        return spdlog::level::debug;
    case Level::Info:
        return spdlog::level::info;
    case Level::Notice:
        return spdlog::level::warn;
    case Level::Error:
        return spdlog::level::err;
    }
    return spdlog::level::info;
}

// Writes the readable line through an spdlog logger, which owns the file or stream and its locking.
class SpdlogSink final : public Sink {
public:
    explicit SpdlogSink(std::shared_ptr<spdlog::logger> logger)
        : _logger(std::move(logger)) {
        // The record arrives as a finished line with its own time and level, so spdlog adds
        // nothing; its own level is opened fully to leave filtering to _minimum, and flushing at
        // trace pushes out each line as it is written.
        _logger->set_pattern("%v");
        _logger->set_level(spdlog::level::trace);
        _logger->flush_on(spdlog::level::trace);
    }
    void write(const Record& record) override {
        if (record.level < _minimum.load(std::memory_order_relaxed))
            return;
        // The line is passed as an argument, not as the format, so braces in a message are printed
        // as they stand.
        _logger->log(spdlogLevel(record.level), "{}", formatLine(record));
    }
    void setMinimum(Level level) { _minimum = level; }

private:
    std::shared_ptr<spdlog::logger> _logger;
    std::atomic<Level> _minimum = Level::Debug;
};

Level levelFromEnvironment() {
    const char* value = std::getenv("KL_LOG_LEVEL");
    if (!value)
        return Level::Info;
    const std::string_view text(value);
    if (text == "debug")
        return Level::Debug;
    if (text == "error")
        return Level::Error;
    // One past Error: with Error at 3 the threshold becomes 4, and even an error record compares
    // below it and is dropped.
    if (text == "none")
        return static_cast<Level>(static_cast<int>(Level::Error) + 1);
    return Level::Info;
}

struct Registry {
    std::shared_mutex mutex;
    std::vector<std::shared_ptr<Sink>> sinks;
    std::shared_ptr<SpdlogSink> stderrSink;
    // Null while no log file is open. It also sits in sinks, so both must change together under
    // the mutex.
    std::shared_ptr<SpdlogSink> fileSink;

    Registry() {
        auto logger =
            std::make_shared<spdlog::logger>("stderr", std::make_shared<spdlog::sinks::stderr_sink_mt>());
        stderrSink = std::make_shared<SpdlogSink>(std::move(logger));
        stderrSink->setMinimum(levelFromEnvironment());
        sinks.push_back(stderrSink);
    }
};

// Never destroyed: records may still arrive from threads that outlive static destruction.
Registry& registry() {
    static Registry* instance = new Registry;
    return *instance;
}

} // namespace

std::string_view levelName(Level level) {
    switch (level) {
    case Level::Debug:
        return "debug";
    case Level::Info:
        return "info";
    case Level::Notice:
        return "notice";
    case Level::Error:
        return "error";
    }
    return "?";
}

// A record tagged Disk gives a line such as "2024-01-02 03:04:05.007 info   [Disk] mounted
// (Disk.cpp:12)". The level is padded to six characters, the length of "notice", so tags line up;
// an empty tag leaves no brackets.
std::string formatLine(const Record& record) {
    const auto seconds = std::chrono::system_clock::to_time_t(record.time);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(record.time.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::string file = record.file;
    if (const auto slash = file.find_last_of('/'); slash != std::string::npos)
        file.erase(0, slash + 1);
    const std::string tag = record.tag.empty() ? std::string() : fmt::format(" [{}]", record.tag);
    return fmt::format("{}.{:03} {:<6}{} {} ({}:{})", stamp, millis, levelName(record.level), tag,
                       record.message, file, record.line);
}

void addSink(std::shared_ptr<Sink> sink) {
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    r.sinks.push_back(std::move(sink));
}

void removeSink(const std::shared_ptr<Sink>& sink) {
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    std::erase(r.sinks, sink);
}

void dispatch(Record record) {
    auto& r = registry();
    std::vector<std::shared_ptr<Sink>> sinks;
    {
        // Sinks are written to after the lock is released, so a slow sink holds up no registration
        // and a sink may itself log or change the list. The copied pointers keep a sink alive if
        // it is removed meanwhile, which means it can still receive this record shortly after
        // removeSink returns.
        std::shared_lock lock(r.mutex);
        sinks = r.sinks;
    }
    for (const auto& sink : sinks)
        sink->write(record);
}

void setStderrLevel(Level level) {
    // Needs no lock: the pointer is set once in the registry's constructor and the threshold is
    // atomic.
    registry().stderrSink->setMinimum(level);
}

namespace {

// Opens (or makes) a log file without following a link on the way or at the end, and only a plain file of
// one name: a daemon running as root writes its log into a folder a user owns. -1 with `error` set.
int openLogWithoutLinks(const std::filesystem::path& path, std::string* error) {
    const std::filesystem::path absolute = std::filesystem::absolute(path).lexically_normal();
    int folder = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // O_NOFOLLOW covers only the last component of a path, so each folder is opened by itself
    // relative to the one before: for /var/log/a.log that is "/", "var", "log", then the file. A
    // failed step leaves folder at -1 and ends the walk.
    for (const auto& part : absolute.parent_path().relative_path()) {
        if (folder < 0)
            break;
        const int next = ::openat(folder, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(folder);
        folder = next;
    }
    int fd =
        folder < 0
            ? -1
            : ::openat(folder, absolute.filename().c_str(),
                       O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0644);
    // Saved before the close below can overwrite it.
    const int number = errno;
    if (folder >= 0)
        ::close(folder);
    struct stat info {};
    // Checked on the open descriptor, so the answer is about the very file that will be written; a
    // link count other than 1 means the file has another name elsewhere or none left.
    if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1)) {
        ::close(fd);
        fd = -1;
        if (error)
            *error = path.string() + ": not a plain file of its own";
        return -1;
    }
    if (fd < 0 && error)
        *error = path.string() + ": " + std::strerror(number);
    return fd;
}

} // namespace

// The new file is opened completely before the registry is touched, so on failure the previous log
// file stays in use. An empty path skips the opening and leaves sink null, which just removes the
// old one.
bool openLogFile(const std::filesystem::path& path, std::string* error) {
    auto& r = registry();
    std::shared_ptr<SpdlogSink> sink;
    if (!path.empty()) {
        const int fd = openLogWithoutLinks(path, error);
        if (fd < 0)
            return false;
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        try {
            // The sink opens the file checked above through its descriptor, not through the path again.
            const std::string opened = "/proc/self/fd/" + std::to_string(fd);
            // False means append, so existing content is kept. The sink opens its own descriptor,
            // and closer then releases the checked one on success and failure alike.
            auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(opened, false);
            auto logger = std::make_shared<spdlog::logger>("file", std::move(file));
            sink = std::make_shared<SpdlogSink>(std::move(logger));
        } catch (const spdlog::spdlog_ex& failure) {
            if (error)
                *error = failure.what();
            return false;
        }
    }
    std::unique_lock lock(r.mutex);
    if (r.fileSink)
        std::erase(r.sinks, std::static_pointer_cast<Sink>(r.fileSink));
    r.fileSink = sink;
    if (sink)
        r.sinks.push_back(sink);
    return true;
}

struct CaptureSink::State {
    mutable std::mutex mutex;
    std::vector<Record> records;
};

std::shared_ptr<CaptureSink::State> CaptureSink::makeState() {
    return std::make_shared<State>();
}

void CaptureSink::write(const Record& record) {
    std::lock_guard lock(_state->mutex);
    _state->records.push_back(record);
}

std::vector<Record> CaptureSink::records() const {
    std::lock_guard lock(_state->mutex);
    return _state->records;
}

// records() returns a copy, so matches can be moved out of it without disturbing the capture.
std::vector<Record> CaptureSink::recordsWithTag(std::string_view tag) const {
    std::vector<Record> matching;
    for (auto& record : records())
        if (record.tag == tag)
            matching.push_back(std::move(record));
    return matching;
}

// Counts records, not occurrences: a message holding the text twice adds 1. An empty text matches
// every record.
size_t CaptureSink::count(std::string_view text) const {
    const auto all = records();
    return std::count_if(all.begin(), all.end(), [&](const Record& record) {
        return record.message.find(text) != std::string::npos;
    });
}

bool CaptureSink::contains(std::string_view text) const {
    return count(text) > 0;
}

bool CaptureSink::anyLineContains(std::string_view text) const {
    const auto all = records();
    return std::any_of(all.begin(), all.end(), [&](const Record& record) {
        // The readable line keeps only the file's last path component, so the full path is
        // searched separately.
        return formatLine(record).find(text) != std::string::npos ||
               record.file.find(text) != std::string::npos;
    });
}

void CaptureSink::clear() {
    std::lock_guard lock(_state->mutex);
    _state->records.clear();
}

ScopedCapture::ScopedCapture()
    : _sink(std::make_shared<CaptureSink>()) {
    // Existing sinks stay installed, so captured records still reach stderr and the log file too.
    addSink(_sink);
}

ScopedCapture::~ScopedCapture() {
    removeSink(_sink);
}

} // namespace kl::log
