#pragma once

#include "Platform/Foundation/Value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kl::world {

// A salted, stretched password verifier (PBKDF2-HMAC-SHA256 with a random 16-byte salt): what the world
// keeps for share accounts and the administrator, never the password itself. The iteration count is stored
// with each record, so that records made with an older count still verify after the default grows.
struct PasswordHash {
    static constexpr char kAlgorithm[] = "PBKDF2-HMAC-SHA256";
    static constexpr int64_t kDefaultIterations = 100000;

    std::string algorithm = kAlgorithm;
    int64_t iterations = kDefaultIterations;
    Data salt;
    Data hash;

    static PasswordHash make(std::string_view password, int64_t iterations = kDefaultIterations);

    // Constant-time comparison of the derived key; false for an unknown algorithm or a damaged record.
    bool matches(std::string_view password) const;

    // {"Algorithm", "Iterations", "Salt", "Hash"}
    Value toValue() const;
    // nullopt with `problem` set when the record is not one of ours.
    static std::optional<PasswordHash> fromValue(const Value& value, std::string* problem = nullptr);

    bool operator==(const PasswordHash&) const = default;
};

// `count` bytes from the system's random source; throws std::runtime_error when it fails.
void fillWithRandomBytes(uint8_t* bytes, size_t count);

// PBKDF2-HMAC-SHA512 (an encryption key made from a password) by libcrypto, which is loaded on first use;
// nullopt when it cannot be loaded or the arguments are out of range.
std::optional<std::vector<uint8_t>>
deriveKeySHA512(std::string_view password, const std::vector<uint8_t>& salt, int iterations, size_t length);

// A password for demo accounts and tests that nobody wrote down: four groups of four letters and digits
// from the system's random source ("k7qm-2xfa-…"), without look-alikes (0/O, 1/l).
std::string generatePassword();

} // namespace kl::world
