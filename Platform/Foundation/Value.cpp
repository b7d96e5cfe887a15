/*
 * Implements a value of one of twelve kinds on top of a variant, and a dictionary of such values
 * that keeps insertion order; each can nest the other. Typed getters test the variant and answer
 * absent on a mismatch, while lookups that miss return one shared null value, so they can be
 * chained without checks. The dictionary keeps its entries in a vector and, once large, a hash
 * index from key to position that must follow every change of positions. Log text comes from
 * describe functions that call each other down the nesting and mask secret entries before looking
 * inside them.
 */
#include "Platform/Foundation/Value.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace kl {

namespace {

constexpr std::string_view kPasswordKey = "Password";
constexpr std::string_view kRedacted = "********";
// Secret bytes of a disk's encryption in option dictionaries ("VolumeCryptoPassdata") print as hidden too.
constexpr std::string_view kPassdataSuffix = "Passdata";

// One key must match exactly, the other by its ending, both with case. The size test keeps the
// unsigned subtraction from wrapping for keys shorter than the suffix.
bool isSecretKey(std::string_view key) {
    return key == kPasswordKey || (key.size() >= kPassdataSuffix.size() &&
                                   key.substr(key.size() - kPassdataSuffix.size()) == kPassdataSuffix);
}
// Longer data prints its first 32 bytes and then its total size.
constexpr size_t kDescribedDataBytes = 32;
// Up to 16 entries are searched one by one; the 17th brings in the hash index.
constexpr size_t kIndexThreshold = 16;

void appendQuoted(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                static constexpr char hex[] = "0123456789abcdef";
                out += "\\u00";
                out += hex[(c >> 4) & 0xf];
                out += hex[c & 0xf];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

std::string realText(double value) {
    // NaN and infinities are handled first, since the check for "." or "e" below would turn "inf"
    // into "inf.0".
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    char buffer[64];
    // Gives the shortest text that reads back as the same double, without a closing NUL, hence the
    // use of result.ptr. 1.0 comes out as "1" and gets ".0" added; 1e+30 stays as it is.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    if (text.find_first_of(".e") == std::string::npos)
        text += ".0"; // keep reals apart from integers in logs
    return text;
}

std::string dataText(const Data& data) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string text = "<";
    // Each byte prints as two digits, high half first, so 0x0a is "0a". For 40 bytes, 64 digits
    // are followed by "… (40 bytes)".
    for (size_t i = 0; i < data.size() && i < kDescribedDataBytes; ++i) {
        text += hex[data[i] >> 4];
        text += hex[data[i] & 0xf];
    }
    if (data.size() > kDescribedDataBytes)
        text += "… (" + std::to_string(data.size()) + " bytes)";
    text += '>';
    return text;
}

// Declared ahead because the dictionary form below calls it and it calls the dictionary form back.
void describe(std::string& out, const Value& value, bool nested);

void describe(std::string& out, const Dictionary& dictionary) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : dictionary) {
        if (!first)
            out += ", ";
        first = false;
        appendQuoted(out, key);
        out += ": ";
        // Tested before descending, so a secret entry is masked whatever its kind, and a container
        // under such a key prints none of its contents.
        if (isSecretKey(key))
            appendQuoted(out, kRedacted);
        else
            describe(out, value, true);
    }
    out += '}';
}

// The getters are dereferenced without a check because kind() has just named the alternative they
// read. nested is false only for the outermost value, where a string prints bare.
void describe(std::string& out, const Value& value, bool nested) {
    switch (value.kind()) {
    case Value::Kind::Null:
        out += "null";
        return;
    case Value::Kind::Boolean:
        out += *value.boolean() ? "true" : "false";
        return;
    case Value::Kind::Signed:
        out += std::to_string(*value.int64());
        return;
    case Value::Kind::Unsigned:
        out += std::to_string(*value.uint64());
        return;
    case Value::Kind::Real:
        out += realText(*value.real());
        return;
    case Value::Kind::String:
        if (nested)
            appendQuoted(out, *value.string());
        else
            out += *value.string();
        return;
    case Value::Kind::Data:
        out += dataText(*value.data());
        return;
    case Value::Kind::Date:
        out += value.date()->description();
        return;
    case Value::Kind::Array: {
        out += '[';
        bool first = true;
        for (const auto& element : *value.array()) {
            if (!first)
                out += ", ";
            first = false;
            describe(out, element, true);
        }
        out += ']';
        return;
    }
    case Value::Kind::Dictionary:
        describe(out, *value.dictionary());
        return;
    case Value::Kind::URL:
        // Uses description() rather than absoluteString(), so a password inside the URL is masked
        // in logs too.
        out += value.url()->description();
        return;
    case Value::Kind::Error:
        out += value.error()->description();
        return;
    }
}

} // namespace

std::string_view kindName(Value::Kind kind) {
    switch (kind) {
    case Value::Kind::Null:
        return "null";
    case Value::Kind::Boolean:
        return "Boolean";
    case Value::Kind::Signed:
        return "signed integer";
    case Value::Kind::Unsigned:
        return "unsigned integer";
    case Value::Kind::Real:
        return "real";
    case Value::Kind::String:
        return "string";
    case Value::Kind::Data:
        return "data";
    case Value::Kind::Date:
        return "date";
    case Value::Kind::Array:
        return "array";
    case Value::Kind::Dictionary:
        return "dictionary";
    case Value::Kind::URL:
        return "URL";
    case Value::Kind::Error:
        return "error";
    }
    // Reached only by a number cast to Kind that matches no enumerator.
    return "unknown";
}

// MARK: Value

Value::Value() noexcept = default;
Value::Value(std::nullptr_t) noexcept {}
Value::Value(bool value) noexcept
    : _storage(value) {}
// The integral templates in the header widen their argument and pass a tag, so every integer type
// ends up in one of two alternatives: 5 is Signed, 5u is Unsigned.
Value::Value(SignedTag, int64_t value) noexcept
    : _storage(value) {}
Value::Value(UnsignedTag, uint64_t value) noexcept
    : _storage(value) {}
Value::Value(double value) noexcept
    : _storage(value) {}
// A null pointer becomes a null value, since building a std::string from one is undefined. Without
// this overload a string literal would convert to bool, because that conversion ranks above those
// to the string classes.
Value::Value(const char* value)
    : _storage(value ? Storage(std::string(value)) : Storage()) {}
Value::Value(std::string_view value)
    : _storage(std::string(value)) {}
Value::Value(std::string value)
    : _storage(std::move(value)) {}
Value::Value(Data value)
    : _storage(std::move(value)) {}
Value::Value(Date value) noexcept
    : _storage(value) {}
Value::Value(Array value)
    : _storage(detail::Box<Array>(std::move(value))) {}
Value::Value(Dictionary value)
    : _storage(detail::Box<Dictionary>(std::move(value))) {}
Value::Value(URL value)
    : _storage(std::move(value)) {}
Value::Value(Error value)
    : _storage(detail::Box<Error>(std::move(value))) {}

Value::Value(const Value& other) = default;
// A moved-from variant keeps its old alternative, so other would still claim to be an array while
// its Box holds no pointer. Setting it to monostate makes it a proper null value.
Value::Value(Value&& other) noexcept
    : _storage(std::move(other._storage)) {
    other._storage = std::monostate();
}
Value& Value::operator=(const Value& other) = default;
Value& Value::operator=(Value&& other) noexcept {
    // Without this test, moving a value onto itself would end by clearing it.
    if (this != &other) {
        _storage = std::move(other._storage);
        other._storage = std::monostate();
    }
    return *this;
}
Value::~Value() = default;

// Works only while Kind lists its enumerators in the same order as the types in Storage: index 0
// is Null, 5 is String, 11 is Error. A new kind must go at the same place in both.
Value::Kind Value::kind() const {
    return static_cast<Kind>(_storage.index());
}

std::optional<bool> Value::boolean() const {
    if (const auto* value = std::get_if<bool>(&_storage))
        return *value;
    return std::nullopt;
}

std::optional<int64_t> Value::int64() const {
    if (const auto* value = std::get_if<int64_t>(&_storage))
        return *value;
    // The limit is compared as unsigned, before the cast. 2^63 - 1 still fits; 2^63 gives nullopt.
    if (const auto* value = std::get_if<uint64_t>(&_storage);
        value && *value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return static_cast<int64_t>(*value);
    return std::nullopt;
}

std::optional<uint64_t> Value::uint64() const {
    if (const auto* value = std::get_if<uint64_t>(&_storage))
        return *value;
    // Negative numbers are refused rather than wrapped to large unsigned ones.
    if (const auto* value = std::get_if<int64_t>(&_storage); value && *value >= 0)
        return static_cast<uint64_t>(*value);
    return std::nullopt;
}

// Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992. Booleans are not
// treated as numbers.
std::optional<double> Value::real() const {
    if (const auto* value = std::get_if<double>(&_storage))
        return *value;
    if (const auto* value = std::get_if<int64_t>(&_storage))
        return static_cast<double>(*value);
    if (const auto* value = std::get_if<uint64_t>(&_storage))
        return static_cast<double>(*value);
    return std::nullopt;
}

std::optional<Date> Value::date() const {
    if (const auto* value = std::get_if<Date>(&_storage))
        return *value;
    return std::nullopt;
}

// The pointer leads into this value, so it is good only until the value is assigned, moved from or
// destroyed. The same goes for the other getters that return pointers.
const std::string* Value::string() const {
    return std::get_if<std::string>(&_storage);
}
const Data* Value::data() const {
    return std::get_if<Data>(&_storage);
}

const Array* Value::array() const {
    const auto* box = std::get_if<detail::Box<Array>>(&_storage);
    return box ? box->get() : nullptr;
}
// Gives access to the stored array itself, so changes through the pointer change this value.
Array* Value::array() {
    auto* box = std::get_if<detail::Box<Array>>(&_storage);
    return box ? box->get() : nullptr;
}
const Dictionary* Value::dictionary() const {
    const auto* box = std::get_if<detail::Box<Dictionary>>(&_storage);
    return box ? box->get() : nullptr;
}
Dictionary* Value::dictionary() {
    auto* box = std::get_if<detail::Box<Dictionary>>(&_storage);
    return box ? box->get() : nullptr;
}
const URL* Value::url() const {
    return std::get_if<URL>(&_storage);
}
const Error* Value::error() const {
    const auto* box = std::get_if<detail::Box<Error>>(&_storage);
    return box ? box->get() : nullptr;
}

// A miss returns null(), which can be indexed again, so value["a"]["b"] needs no check in between.
// Nothing is added to the dictionary, unlike Dictionary::operator[].
const Value& Value::operator[](std::string_view key) const {
    const Dictionary* entries = dictionary();
    return entries ? entries->value(key) : null();
}

const Value& Value::operator[](size_t index) const {
    const Array* elements = array();
    return elements && index < elements->size() ? (*elements)[index] : null();
}

const Value& Value::null() {
    // Created on first use and kept until the program ends, so references to it stay good after
    // the container that was searched is gone.
    static const Value value;
    return value;
}

bool Value::operator==(const Value& other) const {
    const Kind a = kind();
    const Kind b = other.kind();
    const auto isInteger = [](Kind kind) { return kind == Kind::Signed || kind == Kind::Unsigned; };
    if (isInteger(a) && isInteger(b)) {
        if (a == b)
            return _storage == other._storage;
        // Picks the signed and the unsigned operand whichever side each is on. The sign is tested
        // before the cast, or -1 would equal 2^64 - 1; 5 and 5u compare equal.
        const auto signedSide = a == Kind::Signed ? int64() : other.int64();
        const auto unsignedSide = a == Kind::Signed ? other.uint64() : uint64();
        return signedSide && *signedSide >= 0 && unsignedSide &&
               static_cast<uint64_t>(*signedSide) == *unsignedSide;
    }
    // Reals and integers stay apart here: 1.0 does not equal 1, although real() would give the
    // same number for both.
    if (a != b)
        return false;
    switch (a) {
    case Kind::Real: {
        const double x = *real();
        const double y = *other.real();
        // By IEEE rules NaN differs from itself, so without the second test a value holding NaN
        // would not equal its own copy.
        return x == y || (std::isnan(x) && std::isnan(y));
    }
    default:
        // Boxes compare what they hold, so nested elements come back through this operator and
        // follow the same rules for integers and NaN.
        return _storage == other._storage;
    }
}

std::string Value::description() const {
    std::string out;
    describe(out, *this, false);
    return out;
}

// MARK: Dictionary

Dictionary::Dictionary(std::initializer_list<Entry> entries) {
    // A repeated key keeps its first place but takes the last value: a=1, b=2, a=3 gives a=3, b=2.
    for (const auto& [key, value] : entries)
        set(key, value);
}

// An empty _index means that the dictionary is small, not that the key is missing, so the entries
// are then scanned. Once filled, it holds every key and a miss there is final.
std::optional<size_t> Dictionary::indexOf(std::string_view key) const {
    if (!_index.empty()) {
        const auto found = _index.find(key);
        return found == _index.end() ? std::nullopt : std::optional<size_t>(found->second);
    }
    for (size_t i = 0; i < _entries.size(); ++i)
        if (_entries[i].first == key)
            return i;
    return std::nullopt;
}

// Must run whenever positions have shifted. At 16 entries or fewer it leaves the index empty,
// which sends indexOf back to scanning.
void Dictionary::rebuildIndex() {
    _index.clear();
    if (_entries.size() <= kIndexThreshold)
        return;
    _index.reserve(_entries.size());
    for (size_t i = 0; i < _entries.size(); ++i)
        _index.emplace(_entries[i].first, i);
}

const Value* Dictionary::find(std::string_view key) const {
    const auto index = indexOf(key);
    return index ? &_entries[*index].second : nullptr;
}

// The pointer is into the vector, so adding or erasing a key can make it dangle.
Value* Dictionary::find(std::string_view key) {
    const auto index = indexOf(key);
    return index ? &_entries[*index].second : nullptr;
}

const Value& Dictionary::value(std::string_view key) const {
    const Value* found = find(key);
    return found ? *found : Value::null();
}

std::string Dictionary::stringValue(std::string_view key) const {
    const std::string* text = value(key).string();
    return text ? *text : std::string();
}

bool Dictionary::boolValue(std::string_view key) const {
    return value(key).boolean().value_or(false);
}

// The returned reference lasts until the next change of the key set, because a growing vector
// moves its entries. Do not hold it across another call that may add a key.
Value& Dictionary::operator[](std::string_view key) {
    if (const auto index = indexOf(key))
        return _entries[*index].second;
    _entries.emplace_back(std::string(key), Value());
    // Runs after the entry is added, so its position is size - 1. An existing index takes just the
    // new key; the 17th entry instead triggers a full build covering the earlier 16.
    if (!_index.empty())
        _index.emplace(std::string(key), _entries.size() - 1);
    else if (_entries.size() > kIndexThreshold)
        rebuildIndex();
    return _entries.back().second;
}

// value is taken by copy or move before the lookup, so it may come from this same dictionary even
// if adding the key moves the entries.
void Dictionary::set(std::string_view key, Value value) {
    (*this)[key] = std::move(value);
}

bool Dictionary::erase(std::string_view key) {
    const auto index = indexOf(key);
    if (!index)
        return false;
    _entries.erase(_entries.begin() + static_cast<std::ptrdiff_t>(*index));
    // Entries after the erased one have moved down by one, so their stored positions are stale.
    // Going from 17 to 16 entries drops the index altogether.
    if (!_index.empty())
        rebuildIndex();
    return true;
}

void Dictionary::merge(const Dictionary& other) {
    if (&other == this)
        return;
    // Keys already here keep their place and new ones go to the end: a=1, b=2 merged with b=3, c=4
    // gives a=1, b=3, c=4.
    for (const auto& [key, value] : other)
        set(key, value);
}

std::vector<std::string> Dictionary::keys() const {
    std::vector<std::string> result;
    result.reserve(_entries.size());
    for (const auto& entry : _entries)
        result.push_back(entry.first);
    return result;
}

// Keys are unique on both sides, so with equal sizes it is enough that each entry here has an
// equal match there.
bool Dictionary::operator==(const Dictionary& other) const {
    if (size() != other.size())
        return false;
    for (const auto& [key, value] : _entries) {
        const Value* match = other.find(key);
        if (!match || !(*match == value))
            return false;
    }
    return true;
}

std::string Dictionary::description() const {
    std::string out;
    describe(out, *this);
    return out;
}

// Works on a deep copy, so the caller's dictionary keeps its password. An existing entry is
// replaced in place; otherwise the mask is added as the last entry.
Dictionary redactingPassword(const Dictionary& dictionary) {
    Dictionary copy = dictionary;
    copy.set(kPasswordKey, std::string(kRedacted));
    return copy;
}

std::string descriptionRedactingPassword(const Dictionary& dictionary) {
    return redactingPassword(dictionary).description();
}

} // namespace kl
