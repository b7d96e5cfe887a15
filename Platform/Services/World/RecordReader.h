#pragma once

#include "Platform/Foundation/Value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kl::world {

// Reads the entries of one dictionary of a world file and remembers the first problem, so that a parser
// reads straight through and checks once at the end. `context` names the place for the error text
// ("disks/disk2.plist, partition 2").
class RecordReader {
public:
    RecordReader(const Value& value, std::string context);

    bool ok() const { return !_problem; }
    const std::optional<std::string>& problem() const { return _problem; }
    const std::string& context() const { return _context; }
    // Marks the record bad with a problem of the caller's own.
    void fail(std::string problem);

    std::string string(std::string_view key);
    std::optional<std::string> optionalString(std::string_view key);
    int64_t integer(std::string_view key, std::optional<int64_t> fallback = std::nullopt);
    std::optional<int64_t> optionalInteger(std::string_view key);
    double real(std::string_view key, std::optional<double> fallback = std::nullopt);
    bool boolean(std::string_view key, std::optional<bool> fallback = std::nullopt);
    Data data(std::string_view key);
    std::vector<std::string> strings(std::string_view key); // absent: empty
    const Array& array(std::string_view key);               // absent: empty
    const Value& dictionary(std::string_view key);          // absent or wrong: a null value (and a problem)
    const Value* optionalDictionary(std::string_view key);

private:
    const Value* entry(std::string_view key, bool required);
    void wrongKind(std::string_view key, std::string_view expected);

    const Value& _value;
    std::string _context;
    std::optional<std::string> _problem;
};

} // namespace kl::world
