/*
 * Derives keys from passwords with PBKDF2 and keeps the result as a salted record that can be
 * checked later. PasswordHash::make draws a salt and derives a hash; matches repeats the
 * derivation with the salt, count and length found in the record and compares. Both go through
 * derive, which bounds the count, to pbkdf2, the one place that runs the derivation;
 * deriveKeySHA512 calls pbkdf2 directly. A missing libcrypto surfaces as std::runtime_error, which
 * matches and deriveKeySHA512 turn into a failed result and make lets through.
 */
#include "Platform/Services/World/PasswordHash.h"

#include "Platform/Foundation/LoadedLibrary.h"
#include "Platform/Services/World/RecordReader.h"

#include <cerrno>
#include <limits>
#include <openssl/evp.h>
#include <stdexcept>
#include <sys/random.h>

namespace kl::world {

namespace {

constexpr size_t kSaltBytes = 16;
// Exactly one SHA-256 output, so PBKDF2 has a single block to compute. Only new records use it;
// matches goes by the size of the stored hash.
constexpr size_t kHashBytes = 32;
// Bounds a record may claim: a damaged or hostile file must not make a check run for hours.
constexpr int64_t kMaxIterations = 10'000'000;

Data randomBytes(size_t count) {
    Data bytes(count);
    fillWithRandomBytes(bytes.data(), bytes.size());
    return bytes;
}

// libcrypto is loaded for the first password made or checked, not with every program that opens a world:
// the pane would pay for it on every start and hardly ever use it.
struct Crypto {
    // decltype takes the signatures from the OpenSSL headers without using the functions, so the
    // program needs no link to libcrypto.
    decltype(&::PKCS5_PBKDF2_HMAC) pbkdf2 = nullptr;
    decltype(&::EVP_sha256) sha256 = nullptr;
    decltype(&::EVP_sha512) sha512 = nullptr;
};

void resolveCrypto(void* library, Crypto& functions, std::string& missing) {
    LoadedLibrary::resolve(library, "PKCS5_PBKDF2_HMAC", functions.pbkdf2, missing);
    LoadedLibrary::resolve(library, "EVP_sha256", functions.sha256, missing);
    LoadedLibrary::resolve(library, "EVP_sha512", functions.sha512, missing);
}

// Throws where the loader gives null, so that callers can use the table without a test.
const Crypto& crypto() {
    const Crypto* functions = LoadedLibrary::functions<Crypto>("libcrypto.so.3", resolveCrypto);
    if (functions == nullptr)
        throw std::runtime_error("OpenSSL's libcrypto.so.3 cannot be loaded");
    return *functions;
}

// PBKDF2-HMAC with SHA-256 (the password records) or SHA-512 (volume keys); throws std::runtime_error without
// libcrypto.
std::optional<Data> pbkdf2(std::string_view password, const Data& salt, int iterations, size_t length,
                           bool sha512) {
    // Checked before crypto(), so that unusable arguments neither load the library nor depend on
    // it.
    if (iterations < 1 || length == 0 || length > 1024)
        return std::nullopt;
    const Crypto& functions = crypto();
    Data key(length);
    // OpenSSL reports success as exactly 1.
    if (functions.pbkdf2(password.data(), static_cast<int>(password.size()), salt.data(),
                         static_cast<int>(salt.size()), iterations,
                         sha512 ? functions.sha512() : functions.sha256(), static_cast<int>(key.size()),
                         key.data()) != 1)
        return std::nullopt;
    return key;
}

// The count is compared as 64 bits before it is narrowed: 4294967297 would otherwise turn into 1
// iteration.
std::optional<Data> derive(std::string_view password, const Data& salt, int64_t iterations, size_t length) {
    if (iterations < 1 || iterations > kMaxIterations)
        return std::nullopt;
    return pbkdf2(password, salt, static_cast<int>(iterations), length, false);
}

// Takes as long whatever the bytes: a check must not tell how much of a guess was right.
bool equalInConstantTime(const uint8_t* a, const uint8_t* b, size_t length) {
    // Differences are gathered with OR and looked at only after the last byte: 0x41 and 0x43 leave
    // 0x02, which no later byte can clear. volatile keeps the compiler from cutting the loop
    // short.
    volatile uint8_t difference = 0;
    for (size_t i = 0; i < length; ++i)
        difference = difference | static_cast<uint8_t>(a[i] ^ b[i]);
    return difference == 0;
}

} // namespace

// nullopt covers both unusable arguments and a missing library; the caller cannot tell which it
// was.
std::optional<std::vector<uint8_t>>
deriveKeySHA512(std::string_view password, const std::vector<uint8_t>& salt, int iterations, size_t length) {
    try {
        return pbkdf2(password, salt, iterations, length, true);
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

void fillWithRandomBytes(uint8_t* bytes, size_t count) {
    for (size_t done = 0; done < count;) {
        // getrandom may deliver fewer bytes than asked for, or be interrupted by a signal, so the
        // loop goes on from where it stopped.
        const ssize_t got = ::getrandom(bytes + done, count - done, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            throw std::runtime_error("the system's random source failed");
        done += static_cast<size_t>(got);
    }
}

// The salt is new on each call, so two records for the same password differ. Throws
// std::invalid_argument when derive refuses the count, and std::runtime_error when random bytes or
// libcrypto are not to be had.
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
    std::optional<Data> key;
    try {
        // Asks for as many bytes as the record holds, so both sides of the comparison below have
        // the same length.
        key = derive(password, salt, iterations, hash.size());
    } catch (const std::runtime_error&) {
        return false; // without libcrypto no password can be checked
    }
    return key && equalInConstantTime(key->data(), hash.data(), hash.size());
}

Value PasswordHash::toValue() const {
    return Dictionary{{"Algorithm", algorithm}, {"Iterations", iterations}, {"Salt", salt}, {"Hash", hash}};
}

// Applies the same bounds to the count as derive, so a count accepted here is not refused there
// later. Each check runs only if those before it passed.
std::optional<PasswordHash> PasswordHash::fromValue(const Value& value, std::string* problem) {
    RecordReader reader(value, "password record");
    PasswordHash record;
    record.algorithm = reader.string("Algorithm");
    record.iterations = reader.integer("Iterations");
    record.salt = reader.data("Salt");
    record.hash = reader.data("Hash");
    if (reader.ok() && record.algorithm != kAlgorithm)
        reader.fail("its algorithm “" + record.algorithm + "” is unknown");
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

// 256 is a multiple of 32, so the remainder favours no character. Sixteen characters of 5 bits
// each make 80 random bits; with hyphens before characters 4, 8 and 12, counted from 0, the text
// is 19 long.
std::string generatePassword() {
    static constexpr char alphabet[] = "abcdefghijkmnpqrstuvwxyz23456789"; // 32 letters: no bias below
    const Data bytes = randomBytes(16);
    std::string password;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0 && i % 4 == 0)
            password += '-';
        password += alphabet[bytes[i] % 32];
    }
    return password;
}

} // namespace kl::world
