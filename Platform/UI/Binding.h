#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace kl::ui {

// A two-way binding: how a control reads a value it does not own and writes it back. Copies share one
// get/set pair, so copying a binding into a node costs a reference count.
template <class T>
class Binding {
public:
    using Getter = std::function<T()>;
    using Setter = std::function<void(T)>;

    Binding() = default;
    Binding(Getter get, Setter set)
        : _impl(std::make_shared<const Impl>(Impl{std::move(get), std::move(set)})) {}

    // Reads the value and ignores writes: for previews and read-only controls.
    static Binding constant(T value) {
        return Binding([value] { return value; }, [](T) {});
    }

    explicit operator bool() const noexcept { return _impl != nullptr; }

    T get() const { return _impl ? _impl->get() : T{}; }
    void set(T value) const {
        if (_impl)
            _impl->set(std::move(value));
    }

    // The same binding, with `hook(newValue)` run after every write through it.
    Binding afterWrite(std::function<void(const T&)> hook) const {
        auto inner = _impl;
        return Binding([inner] { return inner ? inner->get() : T{}; },
                       [inner, hook = std::move(hook)](T value) {
                           if (inner)
                               inner->set(value);
                           hook(value);
                       });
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
    };
    std::shared_ptr<const Impl> _impl;
};

} // namespace kl::ui
