/*
 * Carries requests to the pane, within one process or between two. For the trip between processes,
 * requestsMessage() and requestsFromMessage() convert a batch to and from a dictionary, and the
 * reader takes nothing on faith about its shape. PaneHost then maps each request, and the window's
 * shown or hidden state, to a call on the scene's protocol object.
 */
#include "Apps/KeelsonSettings/PaneHost.h"

namespace kl::settingsapp {

namespace {
// Both ends of the socket use these keys, so changing one breaks hand-over between differing
// builds.
constexpr char kKindKey[] = "Kind";
constexpr char kKeyKey[] = "Key";
constexpr char kEventKey[] = "Event";
constexpr char kRequestsKey[] = "Requests";
} // namespace

Dictionary HostRequest::dictionary() const {
    if (kind == Kind::reveal)
        return Dictionary{{kKindKey, "reveal"}, {kKeyKey, key}};
    return Dictionary{{kKindKey, "event"}, {kEventKey, event}};
}

// Kind and payload must both be present with the right type; additional keys are ignored.
std::optional<HostRequest> HostRequest::fromDictionary(const Dictionary& dictionary) {
    const std::string* kind = dictionary.value(kKindKey).string();
    if (!kind)
        return std::nullopt;
    if (*kind == "reveal") {
        const std::string* key = dictionary.value(kKeyKey).string();
        if (!key)
            return std::nullopt;
        return reveal(*key);
    }
    if (*kind == "event") {
        const Data* event = dictionary.value(kEventKey).data();
        if (!event)
            return std::nullopt;
        return openEvent(*event);
    }
    return std::nullopt;
}

Dictionary requestsMessage(const std::vector<HostRequest>& requests) {
    Array array;
    for (const auto& request : requests)
        array.emplace_back(request.dictionary());
    return Dictionary{{kRequestsKey, std::move(array)}};
}

// One bad entry rejects the whole batch, so no part of it is performed. An empty array is valid
// and gives an empty vector, not nullopt.
std::optional<std::vector<HostRequest>> requestsFromMessage(const Dictionary& message) {
    const Array* array = message.value(kRequestsKey).array();
    if (!array)
        return std::nullopt;
    std::vector<HostRequest> requests;
    for (const Value& entry : *array) {
        const Dictionary* dictionary = entry.dictionary();
        auto request = dictionary ? HostRequest::fromDictionary(*dictionary) : std::nullopt;
        if (!request)
            return std::nullopt;
        requests.push_back(std::move(*request));
    }
    return requests;
}

PaneHost::PaneHost(SettingsViewScene scene)
    : _scene(std::move(scene)) {}

// shared_from_this() needs a host owned by a shared_ptr. From here the scene and the host hold
// each other, and detach() breaks that cycle.
void PaneHost::attach() {
    _scene.settingsProtocolObject->setSettingsHost(shared_from_this());
}

void PaneHost::detach() {
    _scene.settingsProtocolObject->setSettingsHost(nullptr);
}

void PaneHost::select() {
    if (_selected)
        return;
    // Set before the call, so a nested select() from inside willSelect returns at once.
    _selected = true;
    _scene.settingsProtocolObject->willSelect([] {});
}

void PaneHost::unselect() {
    if (!_selected)
        return;
    _selected = false;
    _scene.settingsProtocolObject->didUnselect();
}

void PaneHost::perform(const HostRequest& request) {
    switch (request.kind) {
    case HostRequest::Kind::reveal:
        _scene.settingsProtocolObject->revealElementForKey(request.key);
        break;
    case HostRequest::Kind::event:
        _scene.settingsProtocolObject->handleOpenParameterWithCeDesc(CEDescCodable(request.event));
        break;
    }
}

} // namespace kl::settingsapp
