#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kl::log {

enum class Level { Debug, Info, Notice, Error };

std::string_view levelName(Level level);

// One line of the log as every sink receives it. `tag` is the KLLog tag or the KLLogging key (empty for
// none).
struct Record {
    std::chrono::system_clock::time_point time;
    Level level = Level::Info;
    int loggingLevel = -1; // 0, 1 or 2 when written through KLLogging, -1 through KLLog
    std::string tag;
    std::string message;
    std::string file;
    unsigned line = 0;
    std::string function;
};

// The readable form used on stderr and in log files: time, level, tag, message, file:line.
std::string formatLine(const Record& record);

class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(const Record& record) = 0;
};

void addSink(std::shared_ptr<Sink> sink);
void removeSink(const std::shared_ptr<Sink>& sink);

// Delivers a record to every sink; safe from any thread.
void dispatch(Record record);

// The stderr sink shows records at or above this level (default Info, or KL_LOG_LEVEL=debug|info|error).
void setStderrLevel(Level level);

// Appends every record to a file from now on (the world's log); an empty path closes it.
bool openLogFile(const std::filesystem::path& path, std::string* error = nullptr);

// Keeps every record in memory for tests to query.
class CaptureSink final : public Sink {
public:
    void write(const Record& record) override;

    std::vector<Record> records() const;
    std::vector<Record> recordsWithTag(std::string_view tag) const;
    bool contains(std::string_view text) const; // any message containing the text
    size_t count(std::string_view text) const;
    bool anyLineContains(std::string_view text) const; // searches the readable line, tag and file included
    void clear();

private:
    struct State;
    std::shared_ptr<State> _state = makeState();
    static std::shared_ptr<State> makeState();
};

// Installs a CaptureSink for the life of the scope.
class ScopedCapture {
public:
    ScopedCapture();
    ~ScopedCapture();
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;

    CaptureSink& operator*() const { return *_sink; }
    CaptureSink* operator->() const { return _sink.get(); }

private:
    std::shared_ptr<CaptureSink> _sink;
};

} // namespace kl::log
