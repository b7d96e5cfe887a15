// Arbitrary bytes read as a property list: reading must fail cleanly or give a value that writes in both
// formats and reads back; binary keeps it (dates within the microsecond the library truncates).
#include "FuzzSupport.h"
#include "Platform/Foundation/PropertyList.h"

#include <cstdint>
#include <cstdlib>
#include <span>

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
        if (format == kl::PropertyListFormat::Binary && !kl::fuzz::sameValue(*again, *value))
            std::abort();
    }
    return 0;
}
