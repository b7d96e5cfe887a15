// The main screen in a Qt window (offscreen) after one snapshot that changes one destination's progress:
// the snapshot state is set, the screen renders again and Qt lays out and paints, as a user waits for it.
//
//   MainScreen/N  the pane's real views over N destinations with 10 exclusions each (1,000 destinations:
//                 10,000 exclusions), the first destination backing up
//   BareQtList/N  a QListWidget of N rows whose one row's text changes, settled the same way
//
// Sizes 10, 100 and 1,000. Times are per update, once the first window has settled; the target is 4 ms
// for 1,000 destinations, growing linearly. The last lines give the ratios to the bare list.

#include "Platform/Keelson/BackupPhase.h"
#include "Platform/Keelson/DestinationViewModel.h"
#include "Platform/Keelson/ExcludedItemViewModel.h"
#include "Platform/Keelson/IntegratedViewModel.h"
#include "Platform/Keelson/KLConfiguration.h"
#include "Platform/Keelson/KLCorvelEvent.h"
#include "Platform/Log/LogRecord.h"
#include "Platform/Services/Preferences/WorldUserUtilities.h"
#include "Platform/Services/World/World.h"
#include "Platform/UI/Qt/QtApplication.h"
#include "Platform/UI/Qt/QtScreen.h"
#include "Platform/UI/State.h"
#include "Platform/UI/View.h"
#include "SettingsExtension/Views/MainSettingsView.h"
#include "bench/RatioReporter.h"
#include "bench/TemporaryWorld.h"

#include <QCoreApplication>
#include <QListWidget>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Anchor = kl::MainSettingsView::DeepLinkAnchorKey;

constexpr int kExclusionsPerDestination = 10;
constexpr int kSizes[] = {10, 100, 1000};

// An empty world in a temporary folder and a configuration on it: the screen reads restrictions from it.
struct BenchWorld : kl::bench::TemporaryWorld {
    std::shared_ptr<kl::KLConfiguration> configuration;

    BenchWorld()
        : TemporaryWorld("kl-bench-main")
        , configuration(std::make_shared<kl::KLConfiguration>(std::make_shared<kl::WorldUserUtilities>(world),
                                                              world)) {}
};

// What the pane controller publishes, as the pane's state.
struct Published {
    kl::ui::State<std::optional<kl::IntegratedViewModel>> snapshot;
    kl::ui::State<std::optional<kl::KLCorvelEvent>> event;
    kl::ui::State<std::optional<Anchor>> anchor;
};

// The pane: holds the published values as the controller does and shows the main screen as a view. The
// snapshot starts empty and is set from outside, as the controller's stream sets it.
struct Pane {
    std::shared_ptr<kl::KLConfiguration> configuration;
    std::shared_ptr<Published> published;

    kl::ui::Node body(kl::ui::Context& context) const {
        published->snapshot = context.state<std::optional<kl::IntegratedViewModel>>("snapshot", std::nullopt);
        published->event = context.state<std::optional<kl::KLCorvelEvent>>("event", std::nullopt);
        published->anchor = context.state<std::optional<Anchor>>("anchor", std::nullopt);
        return kl::ui::view(kl::MainSettingsView(configuration, published->snapshot.binding(),
                                                 published->event.binding(), published->anchor.binding()));
    }
};

std::string destinationID(int i) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    return id;
}

kl::BackupPhase copying(double fraction) {
    kl::BackupPhase phase;
    phase.name = kl::BackupPhase::Name::copying;
    phase.totalProgressBarFraction = fraction;
    phase.bytesDone = static_cast<int64_t>(fraction * 4e9);
    phase.bytesTotal = 4'000'000'000;
    return phase;
}

// N destinations, the first backing up (the others cannot start one meanwhile), and ten exclusions for
// each destination.
kl::IntegratedViewModel snapshotOf(int count) {
    kl::IntegratedViewModel snapshot;
    std::vector<kl::ExcludedItemViewModel> exclusions;
    exclusions.reserve(static_cast<std::size_t>(count * kExclusionsPerDestination));
    for (int i = 0; i < count; ++i) {
        kl::DestinationViewModel destination;
        destination.id = destinationID(i);
        destination.destinationID = destination.id;
        destination.displayName = "Backup Disk " + std::to_string(i);
        destination.volumeDescription = std::to_string(100 + i % 900) + " GB available";
        if (i == 0)
            destination.lastPhase = copying(0);
        else
            destination.flags.rawValue = kl::DestinationViewModel::Flags::disableBackupStarts;
        for (int j = 0; j < kExclusionsPerDestination; ++j) {
            kl::ExcludedItemViewModel item;
            const std::string name = "Item " + std::to_string(i) + "-" + std::to_string(j);
            item.url = kl::URL::fileURL("/Users/studio/" + name, true);
            item.destinationUUID = destination.id;
            item.displayName = name;
            exclusions.push_back(std::move(item));
        }
        snapshot.destinationViewModels.set(destination.id, destination);
    }
    snapshot.excludedItemViewModels = std::move(exclusions);
    return snapshot;
}

// One measured update, out of line so that a profiler can collect it alone
// (valgrind --tool=callgrind --toggle-collect='*updateOnce*').
[[gnu::noinline]] void updateOnce(Published& published, std::optional<kl::IntegratedViewModel> next,
                                  kl::ui::QtScreen& screen) {
    published.snapshot.set(std::move(next));
    screen.waitUntilIdle();
}

// Manual time: the next snapshot is made outside the measure, as the controller makes it elsewhere.
void MainScreen(benchmark::State& state, int count) {
    BenchWorld bench;
    auto published = std::make_shared<Published>();
    {
        kl::ui::QtScreen screen("MainScreenBench");
        screen.resize(680, 560);
        screen.show(Pane{bench.configuration, published});
        published->snapshot.set(snapshotOf(count));
        screen.waitUntilIdle();
        const std::string first = destinationID(0);
        std::int64_t pass = 0;
        auto nextSnapshot = [&] {
            std::optional<kl::IntegratedViewModel> next = published->snapshot.get();
            ++pass;
            next->destinationViewModels.find(first)->lastPhase =
                copying(static_cast<double>(pass % 100 + 1) / 101);
            return next;
        };
        // The first window's layout settles over a few turns of the event loop; a user's update comes later.
        for (int settle = 0; settle < 3; ++settle) {
            published->snapshot.set(nextSnapshot());
            screen.waitUntilIdle();
        }
        for (auto _ : state) {
            std::optional<kl::IntegratedViewModel> next = nextSnapshot();
            const auto start = Clock::now();
            updateOnce(*published, std::move(next), screen);
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        }
        published->snapshot.set(std::nullopt);
        screen.waitUntilIdle();
    }
    state.counters["destinations"] = count;
    state.counters["exclusions"] = count * kExclusionsPerDestination;
}

void BareQtList(benchmark::State& state, int count) {
    {
        QListWidget list;
        list.resize(680, 560);
        for (int i = 0; i < count; ++i)
            list.addItem(QString("Backup Disk %1").arg(i));
        list.show();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        std::int64_t pass = 0;
        for (auto _ : state) {
            ++pass;
            const auto start = Clock::now();
            list.item(0)->setText(QString("Backup Disk 0 — %1 %").arg(pass % 100));
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        }
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    state.counters["rows"] = count;
}

std::string named(const char* what, int count) {
    return std::string(what) + "/" + std::to_string(count);
}

} // namespace

int main(int argc, char** argv) {
    kl::log::setStderrLevel(kl::log::Level::Error);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    kl::ui::QtApplication::Options options;
    options.forceOffscreen = true;
    kl::ui::QtApplication qt(argc, argv, options);
    // Registered by name per size: the reporter keeps one time per name.
    for (const int count : kSizes) {
        benchmark::RegisterBenchmark(named("MainScreen", count).c_str(), MainScreen, count)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(named("BareQtList", count).c_str(), BareQtList, count)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    kl::bench::RatioReporter reporter([](const kl::bench::RatioReporter& results) {
        for (const int count : kSizes) {
            const auto ours = named("MainScreen", count);
            if (const auto ratio = results.ratio(ours, named("BareQtList", count)))
                std::printf("Main screen update over a bare Qt list update, %d rows: %.2fx\n", count, *ratio);
        }
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
