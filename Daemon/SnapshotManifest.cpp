#include "Daemon/SnapshotManifest.h"

#include "Daemon/FileDescriptor.h"
#include "Platform/Foundation/AtomicFile.h"
#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Foundation/PropertyList.h"

#include <cerrno>
#include <cstring>
#include <openssl/evp.h>
#include <unistd.h>

namespace kl::daemon {

namespace {

constexpr int64_t kManifestVersion = 1;

Error corrupt(const std::string& problem) {
    return Error(kFoundationErrorDomain, FoundationErrorCode::PropertyListCorrupt,
                 Dictionary{{kLocalizedDescriptionKey, "The snapshot manifest is damaged: " + problem}});
}

void appendInt64(Data& data, int64_t value) {
    for (int shift = 0; shift < 64; shift += 8)
        data.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> shift));
}

int64_t readInt64(const uint8_t* bytes) {
    uint64_t value = 0;
    for (int index = 7; index >= 0; --index)
        value = (value << 8) | bytes[index];
    return static_cast<int64_t>(value);
}

} // namespace

struct FileDigester::State {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~State() { EVP_MD_CTX_free(context); }
};

FileDigester::FileDigester()
    : _state(std::make_unique<State>()) {
    EVP_DigestInit_ex(_state->context, EVP_sha256(), nullptr);
}

FileDigester::~FileDigester() = default;

void FileDigester::update(std::span<const uint8_t> bytes) {
    EVP_DigestUpdate(_state->context, bytes.data(), bytes.size());
}

FileDigest FileDigester::finish() {
    FileDigest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(_state->context, digest.data(), &length);
    EVP_DigestInit_ex(_state->context, EVP_sha256(), nullptr);
    return digest;
}

std::optional<FileDigest> digestOfFile(int fd, const std::atomic<bool>* cancelled, bool* cancelledOut,
                                       Error* error) {
    FileDigester digester;
    std::vector<uint8_t> buffer(256 * 1024);
    for (;;) {
        if (cancelled && cancelled->load(std::memory_order_relaxed)) {
            if (cancelledOut)
                *cancelledOut = true;
            return std::nullopt;
        }
        const ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR)
                continue;
            if (error)
                *error = kl_posixErrorWithCode(errno);
            return std::nullopt;
        }
        if (count == 0)
            return digester.finish();
        digester.update(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(count)));
    }
}

std::optional<std::vector<uint8_t>> SnapshotManifest::encode(Error* error) const {
    Data paths, sizes, times, digests;
    sizes.reserve(entries.size() * 8);
    times.reserve(entries.size() * 8);
    digests.reserve(entries.size() * 32);
    for (const ManifestEntry& entry : entries) {
        paths.insert(paths.end(), entry.path.begin(), entry.path.end());
        paths.push_back(0);
        appendInt64(sizes, entry.size);
        appendInt64(times, entry.modificationNanoseconds);
        digests.insert(digests.end(), entry.digest.begin(), entry.digest.end());
    }
    const Value root(Dictionary{{"Version", kManifestVersion},
                                {"Paths", std::move(paths)},
                                {"Sizes", std::move(sizes)},
                                {"ModificationTimes", std::move(times)},
                                {"Digests", std::move(digests)}});
    return PropertyList::write(root, PropertyListFormat::Binary, error);
}

bool SnapshotManifest::write(const std::filesystem::path& path, Error* error) const {
    const auto bytes = encode(error);
    return bytes && writeFileAtomically(path, *bytes, error);
}

bool SnapshotManifest::writeAt(int folder, Error* error) const {
    const auto bytes = encode(error);
    return bytes && writeFileAtomicallyAt(folder, kFileName, *bytes, 0444, error);
}

std::optional<SnapshotManifest> SnapshotManifest::readAt(int folder, Error* error) {
    const auto bytes = readFileAt(folder, kFileName, 1024 * 1024 * 1024, error);
    if (!bytes)
        return std::nullopt;
    return decode(*bytes, error);
}

std::optional<SnapshotManifest> SnapshotManifest::decode(std::span<const uint8_t> bytes, Error* error) {
    PropertyListLimits limits;
    limits.maxBytes = 1024 * 1024 * 1024;
    const auto root = PropertyList::read(bytes, error, nullptr, limits);
    if (!root)
        return std::nullopt;
    const Data* paths = (*root)["Paths"].data();
    const Data* sizes = (*root)["Sizes"].data();
    const Data* times = (*root)["ModificationTimes"].data();
    const Data* digests = (*root)["Digests"].data();
    const auto version = (*root)["Version"].int64();
    auto fail = [&](const std::string& problem) -> std::optional<SnapshotManifest> {
        if (error)
            *error = corrupt(problem);
        return std::nullopt;
    };
    if (!version || *version != kManifestVersion)
        return fail("unknown version");
    if (!paths || !sizes || !times || !digests)
        return fail("an entry is missing");
    const size_t count = sizes->size() / 8;
    if (sizes->size() != count * 8 || times->size() != count * 8 || digests->size() != count * 32 ||
        (count == 0) != paths->empty() || (!paths->empty() && paths->back() != 0))
        return fail("the tables differ in length");
    SnapshotManifest manifest;
    manifest.entries.resize(count);
    size_t offset = 0;
    for (size_t index = 0; index < count; ++index) {
        if (offset >= paths->size())
            return fail("fewer paths than entries");
        const auto* start = reinterpret_cast<const char*>(paths->data()) + offset;
        const size_t length = std::strlen(start);
        ManifestEntry& entry = manifest.entries[index];
        entry.path.assign(start, length);
        offset += length + 1;
        entry.size = readInt64(sizes->data() + index * 8);
        entry.modificationNanoseconds = readInt64(times->data() + index * 8);
        std::memcpy(entry.digest.data(), digests->data() + index * 32, 32);
    }
    if (offset != paths->size())
        return fail("more paths than entries");
    return manifest;
}

std::optional<SnapshotManifest> SnapshotManifest::read(const std::filesystem::path& path, Error* error) {
    const auto bytes = readWholeFile(path, error, 1024 * 1024 * 1024);
    if (!bytes)
        return std::nullopt;
    return decode(*bytes, error);
}

std::unordered_map<std::string_view, size_t> SnapshotManifest::index() const {
    std::unordered_map<std::string_view, size_t> result;
    result.reserve(entries.size());
    for (size_t position = 0; position < entries.size(); ++position)
        result.emplace(entries[position].path, position);
    return result;
}

} // namespace kl::daemon
