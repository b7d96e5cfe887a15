#pragma once

#include "Platform/Runtime/MainActor.h"
#include "Platform/Runtime/MainRunLoopThread.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

namespace kl::bench {

// The console reporter, keeping each benchmark's final real time so that the program can say, once all
// have run, how one compares with another.
class RatioReporter final : public benchmark::ConsoleReporter {
public:
    using Summary = std::function<void(const RatioReporter&)>;

    explicit RatioReporter(Summary summary)
        : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular)
        , _summary(std::move(summary)) {}

    // How many times the baseline's real time `ours` took; none when either did not run.
    std::optional<double> ratio(std::string_view ours, std::string_view baseline) const {
        const auto a = _realTime.find(std::string(ours));
        const auto b = _realTime.find(std::string(baseline));
        if (a == _realTime.end() || b == _realTime.end() || b->second <= 0)
            return std::nullopt;
        return a->second / b->second;
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration)
                _realTime[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        if (_summary)
            _summary(*this);
    }

private:
    Summary _summary;
    std::map<std::string, double> _realTime;
};

// The body of a benchmark program without a window: the main actor gets a thread of its own for the run.
inline int runBenchmarks(int argc, char** argv, RatioReporter::Summary summary) {
    MainActor::install(std::make_shared<MainRunLoopThread>());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter(std::move(summary));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    MainActor::installManualQueue();
    return 0;
}

} // namespace kl::bench
