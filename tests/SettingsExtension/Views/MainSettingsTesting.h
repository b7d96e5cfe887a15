#pragma once

#include "Platform/Keelson/IntegratedViewModel.h"
#include "Platform/Keelson/KLConfiguration.h"
#include "Platform/Runtime/TaskHandle.h"
#include "Platform/Services/Authorization/AuthenticatedOperation.h"
#include "Platform/Services/Preferences/WorldUserUtilities.h"
#include "Platform/Services/World/World.h"
#include "SettingsExtension/Views/MainSettingsView.h"
#include "tests/Platform/UI/Headless/HeadlessTesting.h"
#include "tests/Support/AuthorizationFakes.h"
#include "tests/Support/TaskFailure.h"
#include "tests/Support/TestWorld.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kl::test {

using Anchor = MainSettingsView::DeepLinkAnchorKey;

// What the pane controller publishes, kept as the test pane's state, and the screen of the last render.
struct Published {
    ui::State<std::optional<IntegratedViewModel>> snapshot;
    ui::State<std::optional<KLCorvelEvent>> event;
    ui::State<std::optional<Anchor>> anchor;
    std::shared_ptr<MainSettingsView> screen;
};

// The test view: holds the published values as the controller does and shows the main screen. Attached
// here, it keeps the screen it renders, so that a test can perform flow actions on it as a flow would;
// otherwise it shows the screen as the pane does, as a view of its own.
struct TestPane {
    std::shared_ptr<KLConfiguration> configuration;
    std::optional<IntegratedViewModel> initialSnapshot;
    std::shared_ptr<Published> published;
    bool attachHere = true;
    std::optional<KLCorvelEvent> initialEvent; // pending when the pane is first shown

    ui::Node body(ui::Context& context) const {
        published->snapshot = context.state<std::optional<IntegratedViewModel>>("snapshot", initialSnapshot);
        published->event = context.state<std::optional<KLCorvelEvent>>("event", initialEvent);
        published->anchor = context.state<std::optional<Anchor>>("anchor", std::nullopt);
        MainSettingsView main(configuration, published->snapshot.binding(), published->event.binding(),
                              published->anchor.binding());
        if (!attachHere)
            return ui::view(std::move(main));
        published->screen = main.attached(context);
        return published->screen->content();
    }
};

struct Blank {
    ui::Node body(ui::Context&) const { return ui::Empty(); }
};

inline VolumeViewModel localVolume(std::string id, std::string name) {
    VolumeViewModel volume =
        VolumeViewModel::local(LocalVolumeInfo{URL::fileURL("/Volumes/" + name, true), id, false});
    volume.id = std::move(id);
    volume.name = std::move(name);
    return volume;
}

// The name as a URL's path component.
inline std::string escaped(const std::string& name) {
    std::string path;
    for (char c : name)
        path += c == ' ' ? std::string("%20") : std::string(1, c);
    return path;
}

inline URL parsedURL(const std::string& text) {
    auto url = URL::parse(text);
    if (!url)
        throw std::invalid_argument("not a URL: " + text);
    return *url;
}

// A share on the legacy network protocol.
inline VolumeViewModel quoinShare(std::string name) {
    VolumeViewModel volume = VolumeViewModel::network(
        NetworkVolumeInfo{parsedURL("quoin://nas.local/" + escaped(name)), std::nullopt});
    volume.name = std::move(name);
    return volume;
}

inline VolumeViewModel baseStationDisk(std::string name, int32_t flags) {
    VolumeViewModel volume = VolumeViewModel::brindleDisk(
        BrindleDiskVolumeInfo{parsedURL("smb://station.local/" + escaped(name)), BrindleDiskFlags{flags},
                              "00:11:22:33:44:55", std::nullopt});
    volume.name = std::move(name);
    return volume;
}

inline DestinationViewModel destinationViewModel(std::string id, std::string name,
                                                 std::optional<VolumeViewModel> volume = std::nullopt) {
    DestinationViewModel destination;
    destination.id = id;
    destination.destinationID = std::move(id);
    destination.displayName = std::move(name);
    destination.volumeViewModel = std::move(volume);
    return destination;
}

inline IntegratedViewModel snapshotWith(std::vector<DestinationViewModel> destinations = {},
                                        int64_t restrictedSettings = 0,
                                        std::vector<VolumeViewModel> volumes = {}) {
    IntegratedViewModel snapshot;
    snapshot.configurationViewModel.restrictedSettings = RestrictedSettingsOptions{restrictedSettings};
    for (auto& destination : destinations)
        snapshot.destinationViewModels.set(destination.id, destination);
    snapshot.excludedItemViewModels = std::vector<ExcludedItemViewModel>{};
    snapshot.availableVolumeViewModels = std::move(volumes);
    return snapshot;
}

inline BackupDestination destinationRecord(const std::string& id) {
    return *BackupDestination::fromDictionary(Dictionary{{kDestinationIDKey, id},
                                                         {kDestinationKindKey, kDestinationKindLocal},
                                                         {kDestinationVolumeUUIDKey, "UUID-" + id}});
}

// A headless screen, a world of the test's own with a configuration on it, and the authorization back end
// the test installs.
class MainSettingsTest : public ui::testing::HeadlessTest {
protected:
    void SetUp() override {
        HeadlessTest::SetUp();
        world = std::make_unique<TestWorld>();
        configuration = std::make_shared<KLConfiguration>(
            std::make_shared<WorldUserUtilities>(world->shared()), world->shared());
        useAuthorization(std::make_shared<AllowingAuthorization>());
    }
    void TearDown() override {
        // Taking the screen away ends every flow still waiting on one of its sheets.
        screen->show(Blank{});
        screen->waitUntilIdle();
        published.reset();
        HeadlessTest::TearDown();
        AuthenticatedOperation::setBackend(nullptr);
        configuration.reset();
        world.reset();
    }

    void useAuthorization(std::shared_ptr<AuthorizationBackend> backend) {
        authorization = backend;
        AuthenticatedOperation::setBackend(std::move(backend));
    }

    void restrict(int64_t bits) {
        Error error;
        ASSERT_TRUE((*world)->updateDescription(
            [bits](world::WorldDescription& description, Error*) {
                description.restrictedSettings = bits;
                return true;
            },
            &error))
            << error.description();
    }

    void show(std::optional<IntegratedViewModel> snapshot, bool attachHere = true) {
        screen->show(TestPane{configuration, std::move(snapshot), published, attachHere});
        screen->waitUntilIdle();
    }

    MainSettingsView& main() { return *published->screen; }
    std::optional<MainSettingsView::Sheet> sheet() { return published->screen->presentedSheet(); }
    std::string sheetID() {
        const auto shown = sheet();
        return shown ? std::string(shown->id()) : std::string("none");
    }

    // Sends an action as a flow would, from a main-actor task; the test steps the queue.
    TaskHandle<std::optional<Settings::FlowResponse>> perform(Settings::FlowAction action) {
        return spawn(
            MainActor::shared(),
            [](std::shared_ptr<MainSettingsView> performer,
               Settings::FlowAction action) -> Task<std::optional<Settings::FlowResponse>> {
                co_return co_await (*performer)(std::move(action));
            },
            published->screen, std::move(action));
    }

    std::unique_ptr<TestWorld> world;
    std::shared_ptr<KLConfiguration> configuration;
    std::shared_ptr<AuthorizationBackend> authorization;
    std::shared_ptr<Published> published = std::make_shared<Published>();
};

} // namespace kl::test
