#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace kl {

template <class T>
concept Describable = requires(const T& value) {
    { value.description() } -> std::convertible_to<std::string>;
};

// One typed argument of a printf-style format with object placeholders (`%@`). It refers to the caller's
// value, so it lives only for the duration of the formatting call.
class FormatArgument {
public:
    enum class Kind { Signed, Unsigned, Real, String, Object, Null };

    template <std::signed_integral T>
    FormatArgument(T value)
        : _kind(Kind::Signed)
        , _signed(value) {}
    template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>) FormatArgument(T value)
        : _kind(Kind::Unsigned)
        , _unsigned(value) {}
    FormatArgument(bool value)
        : _kind(Kind::Signed)
        , _signed(value ? 1 : 0) {}
    FormatArgument(double value)
        : _kind(Kind::Real)
        , _real(value) {}
    FormatArgument(float value)
        : _kind(Kind::Real)
        , _real(value) {}
    FormatArgument(const char* value)
        : _kind(value ? Kind::String : Kind::Null)
        , _string(value ? std::string_view(value) : std::string_view()) {}
    FormatArgument(std::string_view value)
        : _kind(Kind::String)
        , _string(value) {}
    FormatArgument(const std::string& value)
        : _kind(Kind::String)
        , _string(value) {}
    FormatArgument(std::nullptr_t)
        : _kind(Kind::Null) {}
    template <Describable T>
    FormatArgument(const T& object)
        : _kind(Kind::Object)
        , _object(&object)
        , _describe(&describeThunk<T>) {}
    template <class T>
    FormatArgument(const std::optional<T>& value)
        : FormatArgument(nullptr) {
        if (value)
            *this = FormatArgument(*value);
    }

    Kind kind() const { return _kind; }
    int64_t signedValue() const { return _signed; }
    uint64_t unsignedValue() const { return _unsigned; }
    double realValue() const { return _real; }
    std::string_view stringValue() const { return _string; }
    std::string describe() const; // the `%@` text of any kind

private:
    template <class T>
    static std::string describeThunk(const void* object) {
        return static_cast<const T*>(object)->description();
    }

    Kind _kind;
    int64_t _signed = 0;
    uint64_t _unsigned = 0;
    double _real = 0;
    std::string_view _string;
    const void* _object = nullptr;
    std::string (*_describe)(const void*) = nullptr;
};

// Formats with the conversions `%@ %d %i %u %x %X %f %e %g %s %c %%`, length modifiers (h, l, ll, q, z),
// flags, width, precision and positional arguments (`%1$@`). A mismatched or missing argument is a
// programming error: it is logged, and the conversion's own text stands in the result.
std::string formatString(std::string_view format, std::span<const FormatArgument> arguments);

template <class... Arguments>
std::string stringWithFormat(std::string_view format, const Arguments&... arguments) {
    if constexpr (sizeof...(Arguments) == 0) {
        return formatString(format, {});
    } else {
        const FormatArgument list[] = {FormatArgument(arguments)...};
        return formatString(format, list);
    }
}

} // namespace kl
