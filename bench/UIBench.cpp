// One render pass of the UI toolkit after one row of a long list changed, as a pane sees it when a
// snapshot updates one destination.
//
//   CoreRender/N  the view's body builds the whole tree again (N rows of 10 nodes), the host resolves it
//                 and flags what changed (no back end)
//   CoreRenderReusingRows/N  the same with rows written as views with ==, which the host reuses
//   QtPass/N, QtPassReusingRows/N  all of it in a window (offscreen), as a user waits for it, split in
//                 counters:
//                   core_us             the render, as above
//                   widgets_us          the Qt back end bringing its widgets up to date from the render
//                   qt_layout_paint_us  Qt's layout and paint of the window, as its event loop runs them
//
// Times are per pass; the target is a quarter of a 60 Hz frame (4 ms) for 1,000 rows, growing linearly.

#include "Platform/Runtime/MainActor.h"
#include "Platform/Runtime/ManualMainQueue.h"
#include "Platform/UI/Nodes.h"
#include "Platform/UI/Qt/QtApplication.h"
#include "Platform/UI/Qt/QtScreen.h"
#include "Platform/UI/View.h"
#include "Platform/UI/ViewHost.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

using namespace kl::ui;

struct Row {
    std::string id;
    std::string name;
    std::string detail;
    double progress = 0;
    bool operator==(const Row&) const = default;
};

std::vector<Row> makeRows(int count) {
    std::vector<Row> rows;
    rows.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        rows.push_back({"row-" + std::to_string(i), "Destination " + std::to_string(i), "412 GB free", 0.25});
    return rows;
}

// Ten nodes a row: stack, icon, stack of two texts, spacer, size, progress, button with its label.
Node rowNode(const Row& row) {
    return HStack(SystemImage("drive-harddisk"),
                  VStack(Text(row.name),
                         Text(row.detail).font(Font::subheadline).foreground(ForegroundStyle::secondary))
                      .alignment(Alignment::leading),
                  Spacer(),
                  Text(std::to_string(static_cast<int>(row.progress * 100)) + " %").monospacedDigits(),
                  ProgressView(row.progress), Button("Eject", [] {}));
}

// A row as a view with ==, as the pane's rows are written: the host reuses the rows whose value is unchanged.
struct RowView {
    Row row;
    bool operator==(const RowView&) const = default;
    Node body(Context&) const { return rowNode(row); }
};

struct ListView {
    std::shared_ptr<State<std::vector<Row>>> rowsOut;
    int count = 0;
    bool rowsAreViews = false;
    Node body(Context& context) const {
        auto rows = context.state<std::vector<Row>>("rows", makeRows(count));
        auto selected = context.state<std::optional<std::string>>("selected", std::nullopt);
        *rowsOut = rows;
        const auto identity = [](const Row& row) { return row.id; };
        if (rowsAreViews)
            return List(ForEach(rows.get(), identity, [](const Row& row) { return view(RowView{row}); }),
                        selected.binding());
        return List(ForEach(rows.get(), identity, rowNode), selected.binding());
    }
};

class NullBackend final : public Backend {
public:
    void present(const Screen&) override {}
    std::shared_ptr<Window> windowForLayer(NodeId) override { return nullptr; }
};

// The change a snapshot brings: one row's progress and detail, a different row each pass, always one of the
// first rows, which the window shows, so that every pass is painted too, whatever the list's length.
void changeOneRow(const State<std::vector<Row>>& rows, std::int64_t pass) {
    rows.update([pass](std::vector<Row>& all) {
        constexpr std::size_t kShownRows = 10;
        Row& row = all[static_cast<std::size_t>(pass) % std::min(kShownRows, all.size())];
        row.progress = static_cast<double>(pass % 100) / 100;
        row.detail = std::to_string(pass % 1000) + " GB free";
    });
}

void setCounters(benchmark::State& state, int rows) {
    state.counters["rows"] = rows;
    state.counters["nodes"] = rows * 10;
}

void coreRender(benchmark::State& state, bool rowsAreViews) {
    const int count = static_cast<int>(state.range(0));
    auto queue = kl::MainActor::installManualQueue();
    NullBackend backend;
    auto rows = std::make_shared<State<std::vector<Row>>>();
    {
        ViewHost host(backend);
        host.setRoot(ListView{rows, count, rowsAreViews});
        std::int64_t pass = 0;
        for (auto _ : state) {
            changeOneRow(*rows, ++pass);
            host.render();
        }
        queue->runUntilIdle();
    }
    setCounters(state, count);
}

// Rows built inline: every row's nodes are made and compared again (the worst case).
void CoreRender(benchmark::State& state) {
    coreRender(state, false);
}
// Rows as views with ==: only the changed row is rendered again.
void CoreRenderReusingRows(benchmark::State& state) {
    coreRender(state, true);
}

// Times only the Qt back end's part of each render.
class TimedBackend final : public Backend {
public:
    explicit TimedBackend(QtScreen& screen)
        : _screen(screen) {}
    void present(const Screen& screen) override {
        const auto start = std::chrono::steady_clock::now();
        _screen.present(screen);
        last = std::chrono::steady_clock::now() - start;
    }
    std::shared_ptr<Window> windowForLayer(NodeId layer) override { return _screen.windowForLayer(layer); }
    std::chrono::steady_clock::duration last{};

private:
    QtScreen& _screen;
};

void qtPass(benchmark::State& state, bool rowsAreViews) {
    const int count = static_cast<int>(state.range(0));
    auto queue = kl::MainActor::installManualQueue();
    auto rows = std::make_shared<State<std::vector<Row>>>();
    using Clock = std::chrono::steady_clock;
    Clock::duration rendering{};
    Clock::duration widgets{};
    Clock::duration qt{};
    {
        QtScreen screen("UIBench");
        screen.resize(800, 600);
        screen.showWindow();
        TimedBackend timed(screen);
        ViewHost host(timed);
        host.setRoot(ListView{rows, count, rowsAreViews});
        screen.waitUntilIdle();
        std::int64_t pass = 0;
        for (auto _ : state) {
            changeOneRow(*rows, ++pass);
            const auto start = Clock::now();
            host.render();
            const auto rendered = Clock::now();
            screen.waitUntilIdle(); // Qt's layout and paint, as its event loop would run them next
            qt += Clock::now() - rendered;
            rendering += rendered - start - timed.last;
            widgets += timed.last;
        }
        queue->runUntilIdle();
    }
    setCounters(state, count);
    const auto perPass = [&](Clock::duration total) {
        return benchmark::Counter(std::chrono::duration<double, std::micro>(total).count(),
                                  benchmark::Counter::kAvgIterations);
    };
    state.counters["core_us"] = perPass(rendering);
    state.counters["widgets_us"] = perPass(widgets);
    state.counters["qt_layout_paint_us"] = perPass(qt);
}

void QtPass(benchmark::State& state) {
    qtPass(state, false);
}
void QtPassReusingRows(benchmark::State& state) {
    qtPass(state, true);
}

BENCHMARK(CoreRender)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(CoreRenderReusingRows)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(QtPass)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(QtPassReusingRows)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    QtApplication::Options options;
    options.forceOffscreen = true;
    options.installMainActor = false; // a manual queue: each pass renders at once, nothing else runs
    QtApplication qt(argc, argv, options);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
