#pragma once

#include "Platform/Foundation/Value.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kl {

enum class PropertyListFormat { XML, Binary };

// Bounds for bytes that may come from anywhere (frames, events, files): beyond them a read fails instead of
// exhausting memory or the stack.
struct PropertyListLimits {
    size_t maxBytes = 16 * 1024 * 1024;
    size_t maxDepth = 128;       // nesting of values; the top value is at depth 1
    size_t maxObjects = 1 << 18; // values and keys, a shared binary object counted wherever it appears
};

// Property lists in XML and binary form, on libplist; the XML text is written by our own writer, which
// makes the document the library makes (a large preferences file is written several times faster).
//
// Integers. Neither form carries a signedness flag; the encodings decide. A value that fits a signed 64-bit
// integer is written in the signed form (binary: at most 8 bytes; XML: decimal text, with '-' when negative)
// and reads back as Value::Kind::Signed. An unsigned value above INT64_MAX is written in the unsigned form
// (binary: the 16-byte integer; XML: its digits) and reads back as Kind::Unsigned. So negative values,
// INT64_MIN, 0 and UINT64_MAX all keep value and sign; an unsigned value that fits reads back signed, which
// Value's equality treats as the same number.
// Dates. Binary keeps microseconds (to within one: the library truncates when reading); XML text holds whole
// seconds (rounded down). The library carries seconds since 2001 in 32 bits, so dates outside 1932-12-13 to
// 2069-01-19 are refused both ways; a date less than one second before 2001-01-01 reads back as after it (the
// library keeps the fraction without its sign).
// Reals keep every bit in binary; XML writes -0.0 as 0.0.
// Strings and keys must be UTF-8 both ways; the library writes them as C strings, so a NUL is refused there.
// Kinds without a property-list form: a URL is written as its absolute string and reads back as a string;
// null and errors are refused (FoundationErrorCode::PropertyListUnwritable). Binary UIDs are refused on read.
// Failures are errors of kFoundationErrorDomain (PropertyListCorrupt, PropertyListLimitExceeded,
// PropertyListUnwritable) whose debug description says what was wrong.
class PropertyList {
public:
    // Reads either form, told apart by the binary header.
    static std::optional<Value> read(std::span<const uint8_t> bytes, Error* error = nullptr,
                                     PropertyListFormat* format = nullptr,
                                     const PropertyListLimits& limits = {});
    static std::optional<Value> read(std::string_view bytes, Error* error = nullptr,
                                     PropertyListFormat* format = nullptr,
                                     const PropertyListLimits& limits = {});

    // Values nested deeper than the default read limit are refused: nobody could read them back.
    static std::optional<Data> write(const Value& value, PropertyListFormat format, Error* error = nullptr);
};

} // namespace kl
