/*
 * Carries the host's calls into the pane's published state and supplies the snapshot stream the
 * view reads. Open events and deep-link keys end in setters run by main-actor tasks; the setters
 * notify observers, and the bindings let the main screen read and write the same properties.
 * prepareFirstSnapshot() can start the first stream early on another thread; the next make() takes
 * it from a global slot guarded by a mutex, and later streams are started on demand.
 */
#include "SettingsExtension/Extension/SettingsPaneController.h"

#include "Platform/Keelson/AdminConfiguration.h"
#include "Platform/Keelson/Countdown.h"
#include "Platform/Log/KLLog.h"
#include "Platform/Runtime/MainActor.h"
#include "Platform/Runtime/TaskHandle.h"
#include "SettingsExtension/Extension/KLCorvelEventCEDesc.h"

#include <future>
#include <mutex>

namespace kl {

namespace {

constexpr char kTag[] = "KLSettingsExtensionMain";

using ModelStream = AsyncThrowingStream<IntegratedViewModel>;

ModelStream frameworkStream(std::shared_ptr<KLConfiguration> configuration) {
    return IntegratedViewModel::integratedViewModels(std::move(configuration), std::nullopt);
}

// The configuration travels with its stream, so the controller that takes the stream holds the
// same object the stream was made from.
struct PreparedStream {
    std::shared_ptr<KLConfiguration> configuration;
    std::future<ModelStream> stream;
};
std::mutex gPreparedMutex;
std::optional<PreparedStream> gPrepared;

} // namespace

void SettingsPaneController::prepareFirstSnapshot() {
    auto configuration = std::make_shared<AdminConfiguration>();
    auto stream = std::async(std::launch::async, frameworkStream, configuration);
    const std::lock_guard lock(gPreparedMutex);
    // Replacing a slot that make() has not taken drops its future, and a future from std::async
    // waits for its task to finish when dropped.
    gPrepared = PreparedStream{std::move(configuration), std::move(stream)};
}

std::shared_ptr<SettingsPaneController> SettingsPaneController::make() {
    std::optional<PreparedStream> prepared;
    {
        const std::lock_guard lock(gPreparedMutex);
        // Swapping empties the slot, so a prepared stream goes to one controller; a further make()
        // takes the plain path below.
        prepared.swap(gPrepared);
    }
    if (!prepared)
        return make(std::make_shared<AdminConfiguration>(), frameworkStream);
    // The first stream is the prepared one; a restarted stream is made afresh. Called on the main actor only.
    auto pending = std::make_shared<std::optional<std::future<ModelStream>>>(std::move(prepared->stream));
    // The future sits in a shared optional because std::function needs a copyable callable and a
    // future can only be moved.
    return make(std::move(prepared->configuration),
                [pending](std::shared_ptr<KLConfiguration> configuration) {
                    // The optional is emptied before get(), so a failed preparation is logged once
                    // and falls through to a fresh stream; get() waits if the other thread is
                    // still starting the stream.
                    if (auto first = std::exchange(*pending, std::nullopt)) {
                        try {
                            return first->get();
                        } catch (...) {
                            KLLog::error(kTag, "The prepared snapshot stream failed to start: " +
                                                   currentExceptionError().description());
                        }
                    }
                    return frameworkStream(std::move(configuration));
                });
}

std::shared_ptr<SettingsPaneController>
SettingsPaneController::make(std::shared_ptr<KLConfiguration> configuration,
                             ModelStreamSource modelStreamSource) {
    return std::shared_ptr<SettingsPaneController>(
        new SettingsPaneController(std::move(configuration), std::move(modelStreamSource)));
}

SettingsPaneController::SettingsPaneController(std::shared_ptr<KLConfiguration> configuration,
                                               ModelStreamSource modelStreamSource)
    : _configuration(std::move(configuration))
    , _modelStreamSource(std::move(modelStreamSource)) {}

std::shared_ptr<SettingsHostProtocol> SettingsPaneController::settingsHost() const {
    return _settingsHost.load();
}

void SettingsPaneController::setSettingsHost(std::shared_ptr<SettingsHostProtocol> host) {
    _settingsHost.store(std::move(host));
}

void SettingsPaneController::willSelect(std::function<void()> completion) {
    KLLog::debug(kTag, "willSelect");
    if (completion)
        completion();
}

void SettingsPaneController::didUnselect() {
    KLLog::debug(kTag, "didUnselect");
    spawn(MainActor::shared(), []() -> Task<void> {
        Countdown::cancelAll();
        co_return;
    });
}

void SettingsPaneController::handleOpenParameterWithCeDesc(const CEDescCodable& ceDesc) {
    // The task owns what it uses: self keeps the controller alive, and the copied ceDesc shares
    // the bytes after the host's reference has ended.
    spawn(MainActor::shared(), [self = shared_from_this(), ceDesc]() -> Task<void> {
        self->handleOpenParameter(ceDesc);
        co_return;
    });
}

void SettingsPaneController::revealElementForKey(const std::string& key) {
    revealElement(key);
}

void SettingsPaneController::handleOpenParameter(const CEDescCodable& ceDesc) {
    try {
        // Decoding throws before the setter runs, so a bad descriptor leaves an earlier pending
        // event in place.
        setPendingCorvelEvent(KLCorvelEventWithCeDesc(ceDesc));
    } catch (...) {
        KLLog::error(kTag, "Failed to handle CorvelEvent openParameter, error: " +
                               currentExceptionError().description());
    }
}

void SettingsPaneController::revealElement(const std::string& key) {
    // The key is resolved before the task is spawned, so an unknown one leaves the current anchor
    // unchanged and notifies nobody.
    const auto anchor = anchorKey(key);
    if (!anchor) {
        KLLog::error("revealElement", "Received request for unknown anchor '" + key + "'");
        return;
    }
    spawn(MainActor::shared(), [self = shared_from_this(), anchor = *anchor]() -> Task<void> {
        self->setDeepLinkAnchorKey(anchor);
        co_return;
    });
}

std::optional<SettingsPaneController::DeepLinkAnchorKey>
SettingsPaneController::anchorKey(std::string_view key) {
    return MainSettingsView::deepLinkAnchorKey(key);
}

AsyncThrowingStream<IntegratedViewModel> SettingsPaneController::makeModelStream() const {
    return _modelStreamSource(_configuration);
}

void SettingsPaneController::setIntegratedViewModel(std::optional<IntegratedViewModel> value) {
    // There is no comparison with the old value: storing nullopt over nullopt still notifies the
    // observers.
    _integratedViewModel.set(std::move(value));
}

void SettingsPaneController::setPendingCorvelEvent(std::optional<KLCorvelEvent> value) {
    _pendingCorvelEvent.set(std::move(value));
}

void SettingsPaneController::setDeepLinkAnchorKey(std::optional<DeepLinkAnchorKey> value) {
    _deepLinkAnchorKey.set(std::move(value));
}

ui::Binding<std::optional<IntegratedViewModel>> SettingsPaneController::integratedViewModelBinding() {
    // The getter spells out its reference return type, since the lambda would otherwise return a
    // copy and nothing would be read in place.
    auto self = shared_from_this();
    // Read in place: the screen renders from the published snapshot without copying it.
    return ui::Binding<std::optional<IntegratedViewModel>>::inPlace(
        [self]() -> const std::optional<IntegratedViewModel>& { return self->integratedViewModel(); },
        [self](std::optional<IntegratedViewModel> value) { self->setIntegratedViewModel(std::move(value)); });
}

ui::Binding<std::optional<KLCorvelEvent>> SettingsPaneController::pendingCorvelEventBinding() {
    auto self = shared_from_this();
    // This getter returns a copy, unlike the snapshot's. The binding owns the controller through
    // self, so storing it in the controller would keep both alive for good.
    return {[self] { return self->pendingCorvelEvent(); },
            [self](std::optional<KLCorvelEvent> value) { self->setPendingCorvelEvent(std::move(value)); }};
}

ui::Binding<std::optional<SettingsPaneController::DeepLinkAnchorKey>>
SettingsPaneController::deepLinkAnchorKeyBinding() {
    auto self = shared_from_this();
    return {[self] { return self->deepLinkAnchorKey(); },
            [self](std::optional<DeepLinkAnchorKey> value) { self->setDeepLinkAnchorKey(value); }};
}

} // namespace kl
