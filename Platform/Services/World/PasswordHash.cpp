/*
 * Turns a password into a salted, stretched record, checks a candidate against one, and carries
 * records to and from property values. Making and checking share derive, so both obey the same
 * limits on count and length. fromValue refuses a record with an unknown algorithm, a bad count or
 * an empty field; matches guards against these again, because the fields are public and can be
 * filled in by hand.
 */
#include "Platform/Services/World/PasswordHash.h"

#include "Platform/Services/World/RecordReader.h"

#include <limits>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdexcept>

namespace kl::world {

namespace {

constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
// Bounds a record may claim: a damaged or hostile file must not make a check run for hours.
constexpr int64_t kMaxIterations = 10'000'000;

Data randomBytes(size_t count) {
    Data bytes(count);
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("the system's random source failed");
    return bytes;
}

std::optional<Data> derive(std::string_view password, const Data& salt, int64_t iterations, size_t length) {
    // The upper bound also lets the count pass through the cast to int unchanged, since 10,000,000
    // fits in 32 bits.
    if (iterations < 1 || iterations > kMaxIterations || length == 0 || length > 1024)
        return std::nullopt;
    Data key(length);
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                          static_cast<int>(key.size()), key.data()) != 1)
        return std::nullopt;
    return key;
}

} // namespace

PasswordHash PasswordHash::make(std::string_view password, int64_t iterations) {
    PasswordHash record;
    record.iterations = iterations;
    record.salt = randomBytes(kSaltBytes);
    auto key = derive(password, record.salt, iterations, kHashBytes);
    if (!key)
        throw std::invalid_argument("unusable iteration count for a password hash");
    record.hash = std::move(*key);
    return record;
}

bool PasswordHash::matches(std::string_view password) const {
    if (algorithm != kAlgorithm || salt.empty() || hash.empty())
        return false;
    // The stored hash sets the length to derive, so both buffers have the same size when compared;
    // a hash of over 1024 bytes gives no key and so no match.
    const auto key = derive(password, salt, iterations, hash.size());
    return key && CRYPTO_memcmp(key->data(), hash.data(), hash.size()) == 0;
}

Value PasswordHash::toValue() const {
    return Dictionary{{"Algorithm", algorithm}, {"Iterations", iterations}, {"Salt", salt}, {"Hash", hash}};
}

std::optional<PasswordHash> PasswordHash::fromValue(const Value& value, std::string* problem) {
    RecordReader reader(value, "password record");
    PasswordHash record;
    record.algorithm = reader.string("Algorithm");
    record.iterations = reader.integer("Iterations");
    record.salt = reader.data("Salt");
    record.hash = reader.data("Hash");
    if (reader.ok() && record.algorithm != kAlgorithm)
        reader.fail("its algorithm “" + record.algorithm + "” is unknown");
    // The same range as in derive, so a bad count is reported here with a reason and not later as
    // a wrong password.
    if (reader.ok() && (record.iterations < 1 || record.iterations > kMaxIterations))
        reader.fail("its iteration count is out of range");
    if (reader.ok() && (record.salt.empty() || record.hash.empty()))
        reader.fail("its salt or hash is empty");
    if (!reader.ok()) {
        if (problem)
            *problem = *reader.problem();
        return std::nullopt;
    }
    return record;
}

std::string generatePassword() {
    static constexpr char alphabet[] = "abcdefghijkmnpqrstuvwxyz23456789"; // 32 letters: no bias below
    const Data bytes = randomBytes(16);
    std::string password;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0 && i % 4 == 0)
            password += '-';
        // The 256 byte values fall evenly on the 32 characters, 8 on each; a byte of 77 gives 77 %
        // 32 = 13, the letter p. With 3 dashes the result is 19 characters long.
        password += alphabet[bytes[i] % 32];
    }
    return password;
}

} // namespace kl::world
