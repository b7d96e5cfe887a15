// Arbitrary bytes read as a property list: reading must fail cleanly or give a value that writes in both
// formats and reads back; binary keeps it (dates within the microsecond the library truncates).
#include "Platform/Foundation/PropertyList.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

bool same(const kl::Value& a, const kl::Value& b) {
    if (a.date() && b.date())
        return std::abs(a.date()->timeIntervalSince(*b.date())) <= 2e-6;
    if (a.array() && b.array()) {
        if (a.array()->size() != b.array()->size())
            return false;
        for (size_t i = 0; i < a.array()->size(); ++i)
            if (!same((*a.array())[i], (*b.array())[i]))
                return false;
        return true;
    }
    if (a.dictionary() && b.dictionary()) {
        if (a.dictionary()->size() != b.dictionary()->size())
            return false;
        for (const auto& [key, value] : *a.dictionary()) {
            const kl::Value* other = b.dictionary()->find(key);
            if (!other || !same(value, *other))
                return false;
        }
        return true;
    }
    return a == b;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    kl::Error error;
    const auto value = kl::PropertyList::read(std::span(bytes, size), &error);
    if (!value)
        return 0;
    (void)value->description();
    for (const auto format : {kl::PropertyListFormat::XML, kl::PropertyListFormat::Binary}) {
        const auto written = kl::PropertyList::write(*value, format, &error);
        if (!written)
            continue; // a value the writer refuses (a string with NUL) is fine; a crash is not
        const auto again = kl::PropertyList::read(*written, &error);
        if (!again)
            std::abort(); // what we wrote we must be able to read
        if (format == kl::PropertyListFormat::Binary && !same(*again, *value))
            std::abort();
    }
    return 0;
}
