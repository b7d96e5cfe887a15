#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace kl::ui {

// A node's identity: a hash of its path from the root (each step an explicit key, or the kind and the
// position among its siblings). Stable across renders while the path is; 0 is never a node's identity.
using NodeId = std::uint64_t;

namespace identity {

constexpr std::uint64_t mix(std::uint64_t value) noexcept {
    value ^= value >> 30;
    value *= 0xbf58476d1ce4e5b9ull;
    value ^= value >> 27;
    value *= 0x94d049bb133111ebull;
    value ^= value >> 31;
    return value;
}

constexpr std::uint64_t hashBytes(std::string_view bytes) noexcept {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// The identity of a child of `parent` whose local key hashes to `local`.
constexpr NodeId child(NodeId parent, std::uint64_t local) noexcept {
    const NodeId id = mix(parent * 31 + local + 0x9e3779b97f4a7c15ull);
    return id == 0 ? 1 : id;
}

inline NodeId child(NodeId parent, std::string_view key) noexcept {
    return child(parent, hashBytes(key));
}

} // namespace identity

// A type-erased value compared by equality: the identity of a task, the observed value of on-change.
class IdentityValue {
public:
    IdentityValue() = default;

    template <class T>
    requires(!std::is_same_v<std::decay_t<T>, IdentityValue>) explicit IdentityValue(T&& value)
        : _holder(std::make_shared<Holder<std::decay_t<T>>>(std::forward<T>(value))) {}

    bool operator==(const IdentityValue& other) const {
        if (!_holder || !other._holder)
            return !_holder && !other._holder;
        return _holder->equals(*other._holder);
    }

    template <class T>
    const T* get() const {
        if (!_holder || _holder->type() != typeid(T))
            return nullptr;
        return &static_cast<const Holder<T>&>(*_holder).value;
    }

    explicit operator bool() const noexcept { return _holder != nullptr; }

private:
    struct Base {
        virtual ~Base() = default;
        virtual bool equals(const Base& other) const = 0;
        virtual const std::type_info& type() const = 0;
    };
    template <class T>
    struct Holder final : Base {
        template <class U>
        explicit Holder(U&& value)
            : value(std::forward<U>(value)) {}
        bool equals(const Base& other) const override {
            return other.type() == typeid(T) && static_cast<const Holder&>(other).value == value;
        }
        const std::type_info& type() const override { return typeid(T); }
        T value;
    };

    std::shared_ptr<const Base> _holder;
};

} // namespace kl::ui
