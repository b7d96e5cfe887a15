#include "Platform/Keelson/KLFileSizeString.h"

#include "Platform/Foundation/ByteCountFormatter.h"

#include <limits>

std::string KLFileSizeString(uint64_t byteCount) {
    kl::ByteCountFormatter formatter;
    formatter.setZeroPadsFractionDigits(false);
    // The formatter counts signed bytes; sizes beyond 9.2 EB do not occur, so the largest signed count
    // stands for them rather than a negative one.
    constexpr auto largest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return formatter.stringFromByteCount(static_cast<int64_t>(byteCount > largest ? largest : byteCount));
}
