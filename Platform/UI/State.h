#pragma once

#include "Platform/UI/Binding.h"

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace kl::ui {

namespace detail {

// Told when a view's state was written, so that the host renders again.
class StateObserver {
public:
    virtual void stateDidChange(std::uint64_t owner) = 0;

protected:
    ~StateObserver() = default;
};

struct StateBoxBase {
    virtual ~StateBoxBase() = default;
    // Cleared when the state's view leaves the tree or its host goes: later writes change the value only.
    StateObserver* observer = nullptr;
    std::uint64_t owner = 0; // the identity of the view that keeps it
};

template <class T>
struct StateBox final : StateBoxBase {
    explicit StateBox(T initial)
        : value(std::move(initial)) {}
    T value;
};

// The state a host keeps for one view identity.
struct ViewStateRecord {
    struct Entry {
        std::string name;
        const std::type_info* type;
        std::shared_ptr<StateBoxBase> box;
    };
    std::uint64_t lastPass = 0;
    std::vector<Entry> states;
};

} // namespace detail

// A value kept by the host under a view's identity and a name (Context::state). Copies share the value;
// a write renders the host again (coalesced), unless the new value equals the old one. Use on the main
// actor only.
template <class T>
class State {
public:
    State() = default;
    explicit State(std::shared_ptr<detail::StateBox<T>> box)
        : _box(std::move(box)) {}

    const T& get() const { return _box->value; }
    const T& operator*() const { return _box->value; }
    const T* operator->() const { return &_box->value; }

    void set(T value) const {
        if constexpr (std::equality_comparable<T>) {
            if (_box->value == value)
                return;
        }
        _box->value = std::move(value);
        changed();
    }

    // Changes the value in place: `state.update([](auto& v) { v.insert(x); })`.
    template <class F>
    void update(F&& change) const {
        std::forward<F>(change)(_box->value);
        changed();
    }

    Binding<T> binding() const {
        auto box = _box;
        return Binding<T>::inPlace([box]() -> const T& { return box->value; },
                                   [box](T value) { State<T>(box).set(std::move(value)); });
    }

private:
    void changed() const {
        if (_box->observer)
            _box->observer->stateDidChange(_box->owner);
    }

    std::shared_ptr<detail::StateBox<T>> _box;
};

} // namespace kl::ui
