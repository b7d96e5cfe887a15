#pragma once

#include "Platform/UI/Window.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace kl::ui {

// The environment's current-window action: hands the window that hosts the view (or null when it is not on
// screen) to a closure. It may call the closure at once; callers must not rely on either.
class CurrentWindowAction {
public:
    using Callback = std::function<void(std::shared_ptr<Window>)>;
    using Lookup = std::function<void(Callback)>;

    CurrentWindowAction() = default;
    explicit CurrentWindowAction(Lookup lookup)
        : _lookup(std::move(lookup)) {}

    void operator()(Callback callback) const {
        if (_lookup)
            _lookup(std::move(callback));
        else
            callback(nullptr);
    }

private:
    Lookup _lookup;
};

// Values a view reads from its ancestors. Keys are types with `using Value = …;` and a static
// `defaultValue()`; set them for a subtree with Node::environment.
class Environment {
public:
    CurrentWindowAction withCurrentWindow;

    template <class Key>
    const typename Key::Value& get() const {
        for (const auto& [tag, value] : _values)
            if (tag == &kTag<Key>)
                return *static_cast<const typename Key::Value*>(value.get());
        static const typename Key::Value fallback = Key::defaultValue();
        return fallback;
    }

    // Changes with every set, and is kept by copies: views rendered under an unchanged environment may be
    // reused.
    std::uint64_t revision() const { return _revision; }

    template <class Key>
    void set(typename Key::Value value) {
        _revision = nextRevision();
        auto stored = std::make_shared<const typename Key::Value>(std::move(value));
        for (auto& [tag, existing] : _values)
            if (tag == &kTag<Key>) {
                existing = std::move(stored);
                return;
            }
        _values.emplace_back(&kTag<Key>, std::move(stored));
    }

private:
    template <class Key>
    static inline const char kTag = 0;
    static std::uint64_t nextRevision() {
        static std::atomic<std::uint64_t> revision{0};
        return ++revision;
    }

    std::uint64_t _revision = 0;
    std::vector<std::pair<const void*, std::shared_ptr<const void>>> _values;
};

} // namespace kl::ui
