/*
 * Keeps a shared list of observers under increasing ids: subscribing adds an entry, destroying the
 * subscription erases it, and send() walks a copy of the list.
 */
#include "SettingsExtension/Extension/ObservableObject.h"

#include <algorithm>

namespace kl {

ObjectWillChangePublisher::Subscription::~Subscription() {
    // The reference is weak, so a subscription may outlive its publisher; there is then nothing
    // left to erase.
    if (auto observers = _observers.lock())
        std::erase_if(observers->entries, [this](const auto& entry) { return entry.first == _id; });
}

ObjectWillChangePublisher::ObjectWillChangePublisher()
    : _observers(std::make_shared<Subscription::Observers>()) {}

std::unique_ptr<ObjectWillChangePublisher::Subscription>
ObjectWillChangePublisher::subscribe(Observer observer) const {
    const uint64_t id = _observers->nextID++;
    _observers->entries.emplace_back(id, std::make_shared<Observer>(std::move(observer)));
    return std::unique_ptr<Subscription>(new Subscription(_observers, id));
}

void ObjectWillChangePublisher::send() const {
    // Observers may subscribe or unsubscribe while being called, which would invalidate a walk
    // over the live list. The copy also shares each callback, so one that drops its own
    // subscription stays alive until it returns.
    const auto snapshot = _observers->entries;
    for (const auto& [id, observer] : snapshot) {
        const bool stillSubscribed = std::any_of(_observers->entries.begin(), _observers->entries.end(),
                                                 [id = id](const auto& entry) { return entry.first == id; });
        if (stillSubscribed)
            (*observer)();
    }
}

size_t ObjectWillChangePublisher::observerCount() const {
    return _observers->entries.size();
}

} // namespace kl
