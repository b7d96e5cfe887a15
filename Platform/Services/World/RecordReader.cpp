/*
 * Looks up typed entries in one dictionary and, instead of stopping at a bad one, hands back a
 * default and notes the problem. The getters find their value through entry, which reports a
 * missing required key, and report a wrong type through wrongKind; both end in fail. Results mean
 * something only once ok() has been asked, because a default looks like a real value.
 */
#include "Platform/Services/World/RecordReader.h"

namespace kl::world {

namespace {
// array returns a reference, so its empty result has to outlive the call.
const Array& emptyArray() {
    static const Array empty;
    return empty;
}
} // namespace

// The value is kept by reference and must outlive the reader. A value that is no dictionary fails
// at once, and later lookups then find nothing.
RecordReader::RecordReader(const Value& value, std::string context)
    : _value(value)
    , _context(std::move(context)) {
    if (!value.dictionary())
        fail("it is not a dictionary");
}

void RecordReader::fail(std::string problem) {
    // The missing-key complaints that follow a value that is no dictionary are dropped here, so
    // the text names the root cause.
    if (!_problem)
        _problem = std::move(problem);
}

const Value* RecordReader::entry(std::string_view key, bool required) {
    const Dictionary* dictionary = _value.dictionary();
    const Value* found = dictionary ? dictionary->find(key) : nullptr;
    if (!found && required)
        fail("“" + std::string(key) + "” is missing");
    return found;
}

void RecordReader::wrongKind(std::string_view key, std::string_view expected) {
    fail("“" + std::string(key) + "” is not " + std::string(expected));
}

std::string RecordReader::string(std::string_view key) {
    const Value* found = entry(key, true);
    if (!found)
        return {};
    if (!found->string()) {
        wrongKind(key, "a string");
        return {};
    }
    return *found->string();
}

std::optional<std::string> RecordReader::optionalString(std::string_view key) {
    const Value* found = entry(key, false);
    if (!found)
        return std::nullopt;
    if (!found->string()) {
        wrongKind(key, "a string");
        return std::nullopt;
    }
    return *found->string();
}

int64_t RecordReader::integer(std::string_view key, std::optional<int64_t> fallback) {
    // A fallback makes the key optional: with one, absence is no problem; without one, it is noted
    // and 0 comes back. A wrong type is a problem either way.
    const Value* found = entry(key, !fallback);
    if (!found)
        return fallback.value_or(0);
    const auto kind = found->kind();
    // The kind is tested too, so that a value held as some other type does not pass merely because
    // int64() has a result.
    if ((kind != Value::Kind::Signed && kind != Value::Kind::Unsigned) || !found->int64()) {
        wrongKind(key, "an integer");
        return fallback.value_or(0);
    }
    return *found->int64();
}

std::optional<int64_t> RecordReader::optionalInteger(std::string_view key) {
    if (!entry(key, false))
        return std::nullopt;
    // The fallback only keeps integer from requiring the key. An entry of the wrong type therefore
    // gives 0 and a problem here, not nullopt.
    return integer(key, 0);
}

double RecordReader::real(std::string_view key, std::optional<double> fallback) {
    const Value* found = entry(key, !fallback);
    if (!found)
        return fallback.value_or(0);
    if (!found->real()) {
        wrongKind(key, "a number");
        return fallback.value_or(0);
    }
    return *found->real();
}

bool RecordReader::boolean(std::string_view key, std::optional<bool> fallback) {
    const Value* found = entry(key, !fallback);
    if (!found)
        return fallback.value_or(false);
    if (!found->boolean()) {
        wrongKind(key, "a Boolean");
        return fallback.value_or(false);
    }
    return *found->boolean();
}

Data RecordReader::data(std::string_view key) {
    const Value* found = entry(key, true);
    if (!found)
        return {};
    if (!found->data()) {
        wrongKind(key, "data");
        return {};
    }
    return *found->data();
}

std::vector<std::string> RecordReader::strings(std::string_view key) {
    std::vector<std::string> result;
    for (const Value& element : array(key)) {
        if (!element.string()) {
            // One wrong element discards those already read, so callers do not get a partial list.
            wrongKind(key, "an array of strings");
            return {};
        }
        result.push_back(*element.string());
    }
    return result;
}

const Array& RecordReader::array(std::string_view key) {
    const Value* found = entry(key, false);
    if (!found)
        return emptyArray();
    if (!found->array()) {
        wrongKind(key, "an array");
        return emptyArray();
    }
    return *found->array();
}

const Value& RecordReader::dictionary(std::string_view key) {
    const Value* found = entry(key, true);
    if (!found)
        return Value::null();
    if (!found->dictionary()) {
        wrongKind(key, "a dictionary");
        return Value::null();
    }
    return *found;
}

const Value* RecordReader::optionalDictionary(std::string_view key) {
    const Value* found = entry(key, false);
    if (!found)
        return nullptr;
    if (!found->dictionary()) {
        wrongKind(key, "a dictionary");
        return nullptr;
    }
    return found;
}

} // namespace kl::world
