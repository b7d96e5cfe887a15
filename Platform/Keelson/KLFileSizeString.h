#pragma once

#include <cstdint>
#include <string>

// A byte count as a file size in sentences ("A disk larger than 1.5 TB …"): decimal units in the user's
// locale, without zero padding ("2 TB", not "2.00 TB"), because a padded fraction reads as a precision that a
// recommended or measured size does not have.
std::string KLFileSizeString(uint64_t byteCount);
