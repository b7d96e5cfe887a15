#pragma once

#include "Platform/Foundation/Error.h"

#include <cstdint>
#include <string>

namespace kl {

inline constexpr char kPreferencesErrorDomain[] = "KLPreferencesErrorDomain";

enum class PreferencesErrorCode : int64_t {
    InvalidDomain = 1,   // a domain that is no plain file name
    InvalidKey = 2,      // an empty key
    Corrupt = 3,         // the domain's file is no property-list dictionary; it is left as it is
    WriteFailed = 4,     // the file could not be written (the underlying POSIX error says why)
    UnwritableValue = 5, // a value without a property-list form (an error, a null inside a container)
};

// The description names the domain and what went wrong.
Error preferencesError(PreferencesErrorCode code, std::string description, const Error* underlying = nullptr);

} // namespace kl
