#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace kl::ui {

// A two-way binding: how a control reads a value it does not own and writes it back. Copies share one
// get/set pair, so copying a binding into a node costs a reference count.
template <class T>
class Binding {
public:
    using Getter = std::function<T()>;
    using Setter = std::function<void(T)>;
    using Reader = std::function<const T&()>;

    Binding() = default;
    Binding(Getter get, Setter set)
        : _impl(std::make_shared<const Impl>(Impl{std::move(get), std::move(set), {}})) {}

    // A binding to a value its owner keeps (a view's state, a published property): besides copies, it
    // can be read in place (peek), so that a large value is not copied on every render.
    static Binding inPlace(Reader read, Setter set) {
        Getter get = [read] { return read(); };
        return Binding(std::make_shared<const Impl>(Impl{std::move(get), std::move(set), std::move(read)}));
    }

    // Reads the value and ignores writes: for previews and read-only controls.
    static Binding constant(T value) {
        return Binding([value] { return value; }, [](T) {});
    }

    explicit operator bool() const noexcept { return _impl != nullptr; }

    T get() const { return _impl ? _impl->get() : T{}; }
    // The value where its owner keeps it, or null when the binding only makes copies. Valid until the
    // value is next written.
    const T* peek() const { return _impl && _impl->read ? &_impl->read() : nullptr; }
    void set(T value) const {
        if (_impl)
            _impl->set(std::move(value));
    }

    // The same binding, with `hook(newValue)` run after every write through it.
    Binding afterWrite(std::function<void(const T&)> hook) const {
        auto inner = _impl;
        Setter set = [inner, hook = std::move(hook)](T value) {
            if (inner)
                inner->set(value);
            hook(value);
        };
        if (inner && inner->read)
            return inPlace(inner->read, std::move(set));
        return Binding([inner] { return inner ? inner->get() : T{}; }, std::move(set));
    }

    // A binding to a part of the value: `read` derives it, `write` folds a new part into a copy of the
    // whole, which is then written back (so other parts stay as they are).
    template <class U, class Read, class Write>
    Binding<U> project(Read read, Write write) const {
        auto inner = _impl;
        return Binding<U>([inner, read] { return read(inner ? inner->get() : T{}); },
                          [inner, write](U part) {
                              if (!inner)
                                  return;
                              T whole = inner->get();
                              write(whole, std::move(part));
                              inner->set(std::move(whole));
                          });
    }

private:
    struct Impl {
        Getter get;
        Setter set;
        Reader read; // empty: no value to read in place
    };
    explicit Binding(std::shared_ptr<const Impl> impl)
        : _impl(std::move(impl)) {}
    std::shared_ptr<const Impl> _impl;
};

// A binding's value for the length of a render: read in place where the binding allows it, else copied.
// Do not keep it past a write of the value.
template <class T>
class BoundValue {
public:
    explicit BoundValue(const Binding<T>& binding)
        : _value(binding.peek()) {
        if (_value == nullptr) {
            _copy.emplace(binding.get());
            _value = &*_copy;
        }
    }
    BoundValue(const BoundValue&) = delete;
    BoundValue& operator=(const BoundValue&) = delete;

    const T& operator*() const { return *_value; }
    const T* operator->() const { return _value; }

private:
    std::optional<T> _copy;
    const T* _value;
};

} // namespace kl::ui
