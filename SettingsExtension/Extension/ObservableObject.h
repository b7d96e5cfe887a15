#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace kl {

// Tells observers that an object is about to change. Views keep a subscription for as long as they are on
// screen and render again when told; since they render in a later main-actor turn, they see the new value.
// Main actor only: the object's changes are serialized there, so nothing here is locked.
class ObjectWillChangePublisher {
public:
    using Observer = std::function<void()>;

    // Ends the observation when it goes.
    class Subscription {
    public:
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        ~Subscription();

    private:
        friend class ObjectWillChangePublisher;
        struct Observers;
        Subscription(std::weak_ptr<Observers> observers, uint64_t id)
            : _observers(std::move(observers))
            , _id(id) {}
        std::weak_ptr<Observers> _observers;
        uint64_t _id;
    };

    ObjectWillChangePublisher();

    [[nodiscard]] std::unique_ptr<Subscription> subscribe(Observer observer) const;
    // Calls every observer subscribed when it starts; one that unsubscribes meanwhile is not called.
    void send() const;
    size_t observerCount() const;

private:
    std::shared_ptr<Subscription::Observers> _observers;
};

struct ObjectWillChangePublisher::Subscription::Observers {
    uint64_t nextID = 1;
    std::vector<std::pair<uint64_t, std::shared_ptr<Observer>>> entries;
};

// A property whose every assignment first tells the owner's observers that the object will change, then
// stores the value.
template <class T>
class Published {
public:
    Published(const ObjectWillChangePublisher& publisher, T initial)
        : _publisher(&publisher)
        , _value(std::move(initial)) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    const T& get() const { return _value; }
    void set(T value) {
        _publisher->send();
        _value = std::move(value);
    }

private:
    const ObjectWillChangePublisher* _publisher;
    T _value;
};

} // namespace kl
