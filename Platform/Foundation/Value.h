#pragma once

#include "Platform/Foundation/Date.h"
#include "Platform/Foundation/URL.h"

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace kl {

class Value;
class Dictionary;
class Error;

// An array holding one array needs the inner one spelled as a Value: `Array{Value(Array{1})}`. Braces alone
// (`Array{Array{1}}`) are a copy of the inner array for some compilers and a nesting for others.
using Array = std::vector<Value>;
using Data = std::vector<uint8_t>;

namespace detail {

// A heap copy of T, so that a Value can hold the containers and errors that hold Values. Copies are deep.
template <class T>
class Box {
public:
    explicit Box(T value)
        : _pointer(std::make_unique<T>(std::move(value))) {}
    Box(const Box& other)
        : _pointer(std::make_unique<T>(*other._pointer)) {}
    Box(Box&&) noexcept = default;
    Box& operator=(const Box& other) {
        if (this != &other)
            _pointer = std::make_unique<T>(*other._pointer);
        return *this;
    }
    Box& operator=(Box&&) noexcept = default;
    ~Box() = default;

    T& operator*() { return *_pointer; }
    const T& operator*() const { return *_pointer; }
    T* get() { return _pointer.get(); }
    const T* get() const { return _pointer.get(); }

    friend bool operator==(const Box& a, const Box& b) { return *a == *b; }

private:
    std::unique_ptr<T> _pointer;
};

} // namespace detail

// A property-list-like value: null, Boolean, signed or unsigned 64-bit integer, real, UTF-8 string, bytes,
// date, array, dictionary, URL or error. Typed queries answer absent (nullopt or nullptr) for another kind
// and never throw.
class Value {
public:
    enum class Kind {
        Null,
        Boolean,
        Signed,
        Unsigned,
        Real,
        String,
        Data,
        Date,
        Array,
        Dictionary,
        URL,
        Error
    };

    Value() noexcept;
    Value(std::nullptr_t) noexcept;
    Value(bool value) noexcept;
    template <std::signed_integral T>
    Value(T value) noexcept
        : Value(SignedTag{}, static_cast<int64_t>(value)) {}
    template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>) Value(T value)
    noexcept
        : Value(UnsignedTag{}, static_cast<uint64_t>(value)) {}
    Value(double value) noexcept;
    Value(const char* value);
    Value(std::string_view value);
    Value(std::string value);
    Value(Data value);
    Value(Date value) noexcept;
    Value(Array value);
    Value(Dictionary value);
    Value(URL value);
    Value(Error value);

    Value(const Value& other);
    Value(Value&& other) noexcept; // leaves other null
    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept;
    ~Value();

    Kind kind() const;
    bool isNull() const { return kind() == Kind::Null; }

    std::optional<bool> boolean() const;
    std::optional<int64_t> int64() const;   // a signed value, or an unsigned one that fits
    std::optional<uint64_t> uint64() const; // an unsigned value, or a signed one that is not negative
    std::optional<double> real() const;     // a real, or any integer converted
    std::optional<Date> date() const;
    const std::string* string() const;
    const Data* data() const;
    const Array* array() const;
    Array* array();
    const Dictionary* dictionary() const;
    Dictionary* dictionary();
    const URL* url() const;
    const Error* error() const;

    // Lookups through containers; a null value when this is no dictionary (array) or holds no such entry.
    const Value& operator[](std::string_view key) const;
    const Value& operator[](size_t index) const;

    // Integers compare by number whatever their signedness; dictionaries ignore entry order; NaN equals NaN.
    bool operator==(const Value& other) const;

    // The log form. A string alone prints as itself; inside containers strings are quoted. The value of any
    // dictionary entry whose key is "Password", at any depth, prints as "********".
    std::string description() const;

    static const Value& null();

private:
    struct SignedTag {};
    struct UnsignedTag {};
    Value(SignedTag, int64_t value) noexcept;
    Value(UnsignedTag, uint64_t value) noexcept;

    using Storage = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Data, Date,
                                 detail::Box<Array>, detail::Box<Dictionary>, URL, detail::Box<Error>>;
    Storage _storage;
};

// String keys to values, in the order the keys were first set: descriptions and written property lists keep
// that order. Equality ignores order.
class Dictionary {
public:
    using Entry = std::pair<std::string, Value>;
    using const_iterator = std::vector<Entry>::const_iterator;

    Dictionary() = default;
    Dictionary(std::initializer_list<Entry> entries); // a repeated key replaces the earlier value

    size_t size() const { return _entries.size(); }
    bool empty() const { return _entries.empty(); }
    const_iterator begin() const { return _entries.begin(); }
    const_iterator end() const { return _entries.end(); }

    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    const Value& value(std::string_view key) const;      // null when absent
    std::string stringValue(std::string_view key) const; // "" when absent or no string
    bool boolValue(std::string_view key) const;          // false when absent or no Boolean

    Value& operator[](std::string_view key); // adds a null entry when absent
    void set(std::string_view key, Value value);
    bool erase(std::string_view key);
    void merge(const Dictionary& other); // other's entries replace this one's
    std::vector<std::string> keys() const;

    bool operator==(const Dictionary& other) const;
    std::string description() const;

private:
    std::optional<size_t> indexOf(std::string_view key) const;
    void rebuildIndex();

    struct KeyHash {
        using is_transparent = void;
        size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>()(key); }
    };

    std::vector<Entry> _entries;
    // Only large dictionaries (read from files or frames) keep an index; small ones search.
    std::unordered_map<std::string, size_t, KeyHash, std::equal_to<>> _index;
};

// A copy with its "Password" entry set to "********", present or not, as log lines of sign-in results show
// it.
Dictionary redactingPassword(const Dictionary& dictionary);

// The log form of an option or result dictionary: redactingPassword(dictionary).description().
std::string descriptionRedactingPassword(const Dictionary& dictionary);

std::string_view kindName(Value::Kind kind);

} // namespace kl

// Errors hold values and values hold errors: whoever includes either gets both.
#include "Platform/Foundation/Error.h"
