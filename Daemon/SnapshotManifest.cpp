/*
 * Keeps the record of a snapshot's files (path, size, modification time and SHA-256 digest) as a
 * binary property list holding four parallel tables, in which the same row number in each table
 * belongs to the same file. There are two routes to the same keys and table layout.
 * SnapshotManifest holds all entries in memory and goes through PropertyList, while ManifestWriter
 * and ManifestReader handle one entry at a time with fixed-size buffers and build or parse the
 * property list themselves. A writer is used as open, add for each entry, then finish once. A
 * reader is opened with its structure checked, then next is called until it returns false, and
 * damaged tells whether that was the end or an error.
 */
#include "Daemon/SnapshotManifest.h"

#include "Daemon/FileDescriptor.h"
#include "Platform/Foundation/AtomicFile.h"
#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Foundation/PropertyList.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kl::daemon {

namespace {

// Both decode and ManifestReader::openAt refuse any other number, and both encode and
// ManifestWriter::finish write this one.
constexpr int64_t kManifestVersion = 1;

Error corrupt(const std::string& problem) {
    return Error(kFoundationErrorDomain, FoundationErrorCode::PropertyListCorrupt,
                 Dictionary{{kLocalizedDescriptionKey, "The snapshot manifest is damaged: " + problem}});
}

// Table rows are little-endian, unlike the property list's own integers: 258 becomes 02 01
// followed by six zero bytes. The cast to unsigned keeps negative values, such as times before
// 1970, intact bit for bit.
void appendInt64(Data& data, int64_t value) {
    for (int shift = 0; shift < 64; shift += 8)
        data.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> shift));
}

// Undoes appendInt64 by starting at the highest byte, index 7, so that byte 0 ends up lowest.
int64_t readInt64(const uint8_t* bytes) {
    uint64_t value = 0;
    for (int index = 7; index >= 0; --index)
        value = (value << 8) | bytes[index];
    return static_cast<int64_t>(value);
}

} // namespace

// Owns the OpenSSL context, which is freed together with the digester.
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
    // Starts a new digest at once, so the same digester can take the next file after finish.
    EVP_DigestInit_ex(_state->context, EVP_sha256(), nullptr);
    return digest;
}

// Allocates a 256 KiB buffer on each call; a caller with many files can pass its own to the other
// overload and reuse it.
std::optional<FileDigest> digestOfFile(int fd, const std::atomic<bool>* cancelled, bool* cancelledOut,
                                       Error* error) {
    std::vector<uint8_t> buffer(256 * 1024);
    return digestOfFile(fd, cancelled, cancelledOut, error, buffer);
}

// Digests from the descriptor's current offset to the end of the file, so the caller must have
// positioned it. An absent result has two causes: cancellation sets `cancelledOut` and leaves
// `error` alone, a failed read does the opposite. The buffer must not be empty, because a read of
// zero bytes looks like the end of the file.
std::optional<FileDigest> digestOfFile(int fd, const std::atomic<bool>* cancelled, bool* cancelledOut,
                                       Error* error, std::span<uint8_t> buffer) {
    FileDigester digester;
    for (;;) {
        if (cancelled && cancelled->load(std::memory_order_relaxed)) {
            if (cancelledOut)
                *cancelledOut = true;
            return std::nullopt;
        }
        const ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count < 0) {
            // An interrupted read is tried again by way of the cancellation check, so a signal
            // can't delay a cancellation.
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

// Turns the entries into columns: row i is at byte i * 8 of the sizes and times and at i * 32 of
// the digests, while paths follow each other with a zero byte after each. Entries "a" and "bc"
// give 5 bytes of paths, 16 of sizes, 16 of times and 64 of digests. A path must not contain a
// zero byte, since decode would count it as two.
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
    Dictionary root{{"Version", kManifestVersion},
                    {"Paths", std::move(paths)},
                    {"Sizes", std::move(sizes)},
                    {"ModificationTimes", std::move(times)},
                    {"Digests", std::move(digests)}};
    // Absent values get no key at all, so that a reader can tell "not recorded" from zero.
    if (snapshotBytes)
        root.set("SnapshotBytes", *snapshotBytes);
    if (sharedBytes)
        root.set("SharedBytes", *sharedBytes);
    if (previous)
        root.set("Previous", *previous);
    // The flag is taken from the caller without checking the entries' order. It is written just
    // when true, and decode takes its absence as false.
    if (sorted)
        root.set("Sorted", true);
    return PropertyList::write(Value(std::move(root)), PropertyListFormat::Binary, error);
}

bool SnapshotManifest::write(const std::filesystem::path& path, Error* error) const {
    const auto bytes = encode(error);
    return bytes && writeFileAtomically(path, *bytes, error);
}

// The file gets mode 0444, the same that ManifestWriter::finish sets.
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
    // Matches the 1 GiB that readAt and read pass when they load the file, so a file accepted
    // there isn't refused here for its size.
    limits.maxBytes = 1024 * 1024 * 1024;
    const auto root = PropertyList::read(bytes, error, nullptr, limits);
    if (!root)
        return std::nullopt;
    // These point into `root`, which must stay alive until the entries have been copied out.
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
    // The sizes decide the number of rows: 24 bytes mean 3 entries, which then need 24 bytes of
    // times and 96 of digests. Multiplying back catches a length that isn't a multiple of 8. The
    // last path byte must be zero, because the strlen below relies on it to stop within the table.
    const size_t count = sizes->size() / 8;
    if (sizes->size() != count * 8 || times->size() != count * 8 || digests->size() != count * 32 ||
        (count == 0) != paths->empty() || (!paths->empty() && paths->back() != 0))
        return fail("the tables differ in length");
    SnapshotManifest manifest;
    manifest.snapshotBytes = (*root)["SnapshotBytes"].int64();
    manifest.sharedBytes = (*root)["SharedBytes"].int64();
    if (const auto* previous = (*root)["Previous"].string())
        manifest.previous = *previous;
    // A manifest without the key counts as unsorted.
    manifest.sorted = (*root)["Sorted"].boolean().value_or(false);
    manifest.entries.resize(count);
    size_t offset = 0;
    for (size_t index = 0; index < count; ++index) {
        // Stops before strlen would start past the table. With the paths "a" and "b" (4 bytes) and
        // 3 rows, the offsets run 0, 2, 4, and the third row fails here.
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
    // Bytes left over mean more paths than rows, so the pairing of paths with sizes and digests
    // can't be relied on.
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

// The keys are views into the entries' own strings, so the map is valid only while the manifest
// lives and its entries stay unchanged. When a path occurs twice, emplace keeps the position of
// the first.
std::unordered_map<std::string_view, size_t> SnapshotManifest::index() const {
    std::unordered_map<std::string_view, size_t> result;
    result.reserve(entries.size());
    for (size_t position = 0; position < entries.size(); ++position)
        result.emplace(entries[position].path, position);
    return result;
}

// Returns -1, 0 or 1. The order is "a", "a/b", "a.txt": the slash counts as 0 and the dot as 47,
// whereas plain byte order would put "a.txt" before "a/b" and separate a folder from its items.
// Manifests marked sorted by ManifestWriter follow this order, so a change here would make the
// flag in existing ones untrue.
int comparePaths(std::string_view first, std::string_view second) {
    const size_t common = std::min(first.size(), second.size());
    for (size_t index = 0; index < common; ++index) {
        // The separator sorts before every byte of a name: a folder's items come right after it.
        const unsigned one = first[index] == '/' ? 0u : static_cast<unsigned char>(first[index]) + 1u;
        const unsigned other = second[index] == '/' ? 0u : static_cast<unsigned char>(second[index]) + 1u;
        if (one != other)
            return one < other ? -1 : 1;
    }
    // When one path begins with the other, the shorter comes first, which puts a folder before
    // what it holds.
    return first.size() == second.size() ? 0 : (first.size() < second.size() ? -1 : 1);
}

namespace {

// The size of each Sink's and each Cursor's buffer, which keeps memory use independent of the
// number of entries.
constexpr size_t kStreamBufferSize = 64 * 1024;
constexpr uint8_t kBinaryMagic[] = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
constexpr size_t kTrailerSize = 32;
// A data object's header: marker, an 8-byte length, so that it can be written before the length is known.
constexpr size_t kDataHeaderSize = 10;

// The property list's structure is big-endian: 258 in 8 bytes ends in 01 02. Table rows go through
// the little-endian functions instead, and the two must not be mixed.
void appendBigEndian(std::vector<uint8_t>& bytes, uint64_t value, size_t size) {
    for (size_t index = size; index-- > 0;)
        bytes.push_back(static_cast<uint8_t>(value >> (index * 8)));
}

// `size` must be at most 8; with more, the highest bytes would be shifted out unnoticed.
uint64_t readBigEndian(const uint8_t* bytes, size_t size) {
    uint64_t value = 0;
    for (size_t index = 0; index < size; ++index)
        value = (value << 8) | bytes[index];
    return value;
}

// 0x4F marks data whose length follows as an integer, and 0x13 marks that integer as 8 bytes wide.
// The full width is used even for short lengths, so the header is 10 bytes whatever the length,
// and finish can overwrite the one that open wrote without moving the contents.
std::vector<uint8_t> dataHeader(uint64_t length) {
    std::vector<uint8_t> header{0x4F, 0x13};
    appendBigEndian(header, length, 8);
    return header;
}

// The marker's low four bits hold a length up to 14, while 15 means that an integer with the
// length follows. "Sizes" starts with 0x55; "ModificationTimes", 17 characters long, starts with
// 0x5F, 0x13 and the length in 8 bytes.
void appendAscii(std::vector<uint8_t>& bytes, std::string_view text) {
    if (text.size() < 15) {
        bytes.push_back(static_cast<uint8_t>(0x50 | text.size()));
    } else {
        bytes.push_back(0x5F);
        bytes.push_back(0x13);
        appendBigEndian(bytes, text.size(), 8);
    }
    bytes.insert(bytes.end(), text.begin(), text.end());
}

void appendInteger(std::vector<uint8_t>& bytes, int64_t value) {
    bytes.push_back(0x13);
    appendBigEndian(bytes, static_cast<uint64_t>(value), 8);
}

// A write may take fewer bytes than offered, so the loop goes on with the rest. On false, errno is
// that of the failed write and part of the bytes may already be in the file.
bool writeAll(int fd, const uint8_t* bytes, size_t size) {
    while (size > 0) {
        const ssize_t count = ::write(fd, bytes, size);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes += count;
        size -= static_cast<size_t>(count);
    }
    return true;
}

// pread leaves the descriptor's offset alone, which lets the reader's four cursors share one
// descriptor. An end of file before `size` bytes is a failure, with errno set to EIO because pread
// itself reports no error then.
bool preadAll(int fd, uint8_t* bytes, size_t size, uint64_t offset) {
    while (size > 0) {
        const ssize_t count = ::pread(fd, bytes, size, static_cast<off_t>(offset));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            if (count == 0)
                errno = EIO;
            return false;
        }
        bytes += count;
        size -= static_cast<size_t>(count);
        offset += static_cast<uint64_t>(count);
    }
    return true;
}

// A file without a name beneath `folder` (a named one unlinked at once where the file system has none).
FileDescriptor unnamedFileIn(int folder) {
    // With O_TMPFILE the file never has a name, and its space is given back when the descriptor is
    // closed.
    FileDescriptor file(::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (file)
        return file;
    static std::atomic<unsigned> counter{0};
    // EEXIST means that the name is taken, so the next number is tried; any other error would come
    // back on each attempt and ends the loop.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name =
            ".keelson-spool-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
        FileDescriptor named(
            ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (named) {
            if (::unlinkat(folder, name.c_str(), 0) != 0)
                return FileDescriptor();
            return named;
        }
        if (errno != EEXIST)
            break;
    }
    return FileDescriptor();
}

// Appends to a descriptor through a buffer.
struct Sink {
    FileDescriptor file;
    std::vector<uint8_t> buffer;
    uint64_t written = 0; // bytes handed to append()

    // Bytes that don't fit push the buffer out first. A piece of 64 KiB or more then goes straight
    // to the file, and since the buffer is empty by that time, the order of the bytes is kept.
    // `written` includes what is still in the buffer, so it matches the file's contents only after
    // a flush.
    bool append(const void* bytes, size_t size) {
        if (buffer.capacity() < kStreamBufferSize)
            buffer.reserve(kStreamBufferSize);
        if (buffer.size() + size > kStreamBufferSize && !flush())
            return false;
        const auto* start = static_cast<const uint8_t*>(bytes);
        written += size;
        if (size >= kStreamBufferSize)
            return writeAll(file.get(), start, size);
        buffer.insert(buffer.end(), start, start + size);
        return true;
    }
    // The buffer is emptied even when the write fails, so a failed flush can't be repeated.
    bool flush() {
        const bool done = writeAll(file.get(), buffer.data(), buffer.size());
        buffer.clear();
        return done;
    }
};

// Copies a whole spool into `to` at its current offset.
bool appendSpool(int from, int to, uint64_t length, std::vector<uint8_t>& buffer) {
    // Filling the spool left its offset at the end.
    if (::lseek(from, 0, SEEK_SET) != 0)
        return false;
    uint64_t left = length;
    while (left > 0) {
        // Without explicit offsets the call moves both descriptors' own offsets, so after a
        // partial copy the loop below carries on at the right place in both files.
        const ssize_t count = ::copy_file_range(from, nullptr, to, nullptr, left, 0);
        if (count > 0) {
            left -= static_cast<uint64_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        break; // none done, or not offered here: copied through the buffer
    }
    buffer.resize(kStreamBufferSize);
    while (left > 0) {
        const ssize_t count = ::read(from, buffer.data(), std::min<uint64_t>(left, buffer.size()));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            // The spool holds less than `length`; going on would shift everything that follows in
            // the manifest.
            if (count == 0)
                errno = EIO;
            return false;
        }
        if (!writeAll(to, buffer.data(), static_cast<size_t>(count)))
            return false;
        left -= static_cast<uint64_t>(count);
    }
    return true;
}

} // namespace

// Each table must be contiguous in the finished file, but rows arrive one at a time. Paths
// therefore go directly into the manifest, and the other three tables into unnamed spools that
// finish appends behind them. `last` is the previous path, kept up to date as long as the order
// holds.
struct ManifestWriter::State {
    int folder = -1;
    Sink paths, sizes, times, digests;
    size_t count = 0;
    std::string last;
    bool sorted = true;
};

ManifestWriter::ManifestWriter()
    : _state(std::make_unique<State>()) {}

ManifestWriter::~ManifestWriter() = default;

size_t ManifestWriter::count() const {
    return _state->count;
}

// Must succeed once before add or finish. O_EXCL makes it fail if the folder already has a
// manifest, and the mode stays 0600 until finish has completed the file.
bool ManifestWriter::open(int folder) {
    State& state = *_state;
    state.folder = folder;
    state.paths.file = FileDescriptor(::openat(folder, SnapshotManifest::kFileName,
                                               O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!state.paths.file)
        return false;
    for (Sink* spool : {&state.sizes, &state.times, &state.digests}) {
        spool->file = unnamedFileIn(folder);
        if (!spool->file)
            return false;
    }
    // A placeholder of length 0 that finish overwrites. It bypasses the sink, so that
    // `paths.written` counts path bytes alone and can serve as the length.
    const std::vector<uint8_t> header = dataHeader(0);
    return writeAll(state.paths.file.get(), kBinaryMagic, sizeof kBinaryMagic) &&
           writeAll(state.paths.file.get(), header.data(), header.size());
}

// The path must not contain a zero byte, as that ends it in the table. After false the tables may
// differ in length, so the manifest has to be given up.
bool ManifestWriter::add(std::string_view path, int64_t size, int64_t modificationNanoseconds,
                         const FileDigest& digest) {
    State& state = *_state;
    // One path out of order, or equal to the one before it, clears the flag for good, and
    // comparing and remembering paths stops from then on.
    if (state.sorted && state.count > 0 && comparePaths(state.last, path) >= 0)
        state.sorted = false;
    if (state.sorted)
        state.last.assign(path);
    uint8_t number[8];
    // Each call overwrites the same 8 bytes. That works because append has copied or written them
    // before the next operand of the || chain is evaluated.
    const auto little = [&number](int64_t value) {
        for (int index = 0; index < 8; ++index)
            number[index] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (index * 8));
        return number;
    };
    const char separator = 0;
    if (!state.paths.append(path.data(), path.size()) || !state.paths.append(&separator, 1) ||
        !state.sizes.append(little(size), 8) || !state.times.append(little(modificationNanoseconds), 8) ||
        !state.digests.append(digest.data(), digest.size()))
        return false;
    ++state.count;
    return true;
}

// Completes the file in layout order: paths, the three spools, the small objects, the offset
// table, the trailer. It can be called once, since it closes the spools and hands the manifest's
// descriptor to the caller. An empty descriptor means failure. The file isn't synced here, which
// leaves durability to the caller.
FileDescriptor ManifestWriter::finish(int64_t snapshotBytes, int64_t sharedBytes,
                                      const std::optional<std::string>& previous) {
    State& state = *_state;
    const int file = state.paths.file.get();
    for (Sink* sink : {&state.paths, &state.sizes, &state.times, &state.digests})
        if (!sink->flush())
            return FileDescriptor();
    const std::vector<uint8_t> pathsHeader = dataHeader(state.paths.written);
    // Patches the real length in at byte 8. pwrite doesn't move the offset, which must stay at the
    // end of the paths for the spools to follow.
    if (::pwrite(file, pathsHeader.data(), pathsHeader.size(), sizeof kBinaryMagic) !=
        static_cast<ssize_t>(pathsHeader.size()))
        return FileDescriptor();

    // The order matters: values are placed below by these positions, Version as 0 up to
    // SharedBytes as 6, and the optional keys from 7 on in the same order as they are added here.
    std::vector<std::string_view> keys{"Version", "Paths",         "Sizes",      "ModificationTimes",
                                       "Digests", "SnapshotBytes", "SharedBytes"};
    if (state.sorted)
        keys.push_back("Sorted");
    if (previous)
        keys.push_back("Previous");
    const size_t pairs = keys.size();
    // Objects: 0 the dictionary, 1… the keys, then the values in the keys' order.
    std::vector<uint64_t> offsets(1 + 2 * pairs);
    uint64_t position = sizeof kBinaryMagic;
    // With all 9 keys, objects 1 to 9 are the keys and 10 to 18 the values, so Paths has object
    // 11. Its header is at byte 8 and its contents begin at byte 18.
    offsets[1 + pairs + 1] = position;
    position += kDataHeaderSize + state.paths.written;
    std::vector<uint8_t> buffer;
    const Sink* spools[] = {&state.sizes, &state.times, &state.digests};
    for (size_t index = 0; index < 3; ++index) {
        offsets[1 + pairs + 2 + index] = position;
        const std::vector<uint8_t> header = dataHeader(spools[index]->written);
        if (!writeAll(file, header.data(), header.size()) ||
            !appendSpool(spools[index]->file.get(), file, spools[index]->written, buffer))
            return FileDescriptor();
        position += kDataHeaderSize + spools[index]->written;
    }
    // The spools have no names, so closing them gives their disk space back.
    for (Sink* spool : {&state.sizes, &state.times, &state.digests})
        spool->file.reset();

    std::vector<uint8_t> tail;
    // Records where the next byte added to `tail` will land in the file, so it must be called
    // right before the object is appended. `position` stays fixed at the end of the tables from
    // here on.
    const auto place = [&](size_t object) { offsets[object] = position + tail.size(); };
    place(1 + pairs);
    appendInteger(tail, kManifestVersion);
    place(1 + pairs + 5);
    appendInteger(tail, snapshotBytes);
    place(1 + pairs + 6);
    appendInteger(tail, sharedBytes);
    size_t next = 7;
    if (state.sorted) {
        place(1 + pairs + next++);
        // The property list's marker for true, which has no contents.
        tail.push_back(0x09);
    }
    if (previous) {
        place(1 + pairs + next++);
        appendAscii(tail, *previous);
    }
    for (size_t index = 0; index < pairs; ++index) {
        place(1 + index);
        appendAscii(tail, keys[index]);
    }
    place(0);
    // The number of pairs fits in the marker's low four bits because there are at most 9; from 15
    // on, the longer form would be needed.
    tail.push_back(static_cast<uint8_t>(0xD0 | pairs));
    // One-byte references, first to all keys and then to all values. As the objects are numbered
    // in that same order, this is simply 1 to 18 for 9 pairs.
    for (size_t index = 0; index < 2 * pairs; ++index)
        tail.push_back(static_cast<uint8_t>(1 + index));
    const uint64_t table = position + tail.size();
    for (const uint64_t offset : offsets)
        appendBigEndian(tail, offset, 8);
    // The 32-byte trailer: 6 zero bytes, the two sizes, then three 8-byte numbers. The sizes must
    // agree with the 8-byte offsets and 1-byte references written above.
    tail.insert(tail.end(), 6, 0);
    tail.push_back(8); // offset size
    tail.push_back(1); // reference size
    appendBigEndian(tail, offsets.size(), 8);
    appendBigEndian(tail, 0, 8); // the top object
    appendBigEndian(tail, table, 8);
    if (!writeAll(file, tail.data(), tail.size()) || ::fchmod(file, 0444) != 0)
        return FileDescriptor();
    return std::move(state.paths.file);
}

struct ManifestReader::State {
    struct Region {
        uint64_t offset = 0, length = 0;
    };
    // Reads a region front to back through a buffer.
    struct Cursor {
        Region region;
        uint64_t position = 0; // within the region
        std::vector<uint8_t> buffer;
        size_t begin = 0, end = 0;

        // To be called when the buffer is used up, as it discards what is there. False means the
        // region's end or a failed read, and callers treat both as damage.
        bool fill(int fd) {
            const uint64_t left = region.length - position;
            if (left == 0)
                return false;
            buffer.resize(kStreamBufferSize);
            const size_t size = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
            if (!preadAll(fd, buffer.data(), size, region.offset + position))
                return false;
            position += size;
            begin = 0;
            end = size;
            return true;
        }
        bool read(int fd, uint8_t* bytes, size_t size) {
            while (size > 0) {
                if (begin == end && !fill(fd))
                    return false;
                const size_t part = std::min(size, end - begin);
                std::memcpy(bytes, buffer.data() + begin, part);
                begin += part;
                bytes += part;
                size -= part;
            }
            return true;
        }
        // A path may run across two or more buffers, so it is gathered piece by piece until its
        // zero byte. Reaching the region's end first returns false, which is how an unterminated
        // last path is noticed, since openAt doesn't look at the path bytes.
        bool readText(int fd, std::string& text) {
            text.clear();
            for (;;) {
                if (begin == end && !fill(fd))
                    return false;
                const auto* start = buffer.data() + begin;
                const auto* stop = static_cast<const uint8_t*>(std::memchr(start, 0, end - begin));
                const size_t part = stop ? static_cast<size_t>(stop - start) : end - begin;
                text.append(reinterpret_cast<const char*>(start), part);
                begin += part;
                if (stop) {
                    ++begin;
                    return true;
                }
            }
        }
        // Both conditions are needed: the region may be fully read from the file while the buffer
        // still holds unread bytes.
        bool atEnd() const { return begin == end && position == region.length; }
    };

    FileDescriptor file;
    int64_t fileBytes = 0;
    std::optional<int64_t> snapshotBytes, sharedBytes;
    std::optional<std::string> previous;
    bool sorted = false;
    size_t count = 0, index = 0;
    bool damaged = false;
    Cursor paths, sizes, times, digests;
};

ManifestReader::ManifestReader()
    : _state(std::make_unique<State>()) {}
ManifestReader::~ManifestReader() = default;
// A reader that has been moved from has no State, so it can only be destroyed or assigned to.
ManifestReader::ManifestReader(ManifestReader&&) noexcept = default;
ManifestReader& ManifestReader::operator=(ManifestReader&&) noexcept = default;

// Checks the structure and locates the four tables without reading their rows, so opening costs
// little however many entries there are. Unlike decode, it can't tell whether the number of paths
// matches the rows; next finds that out while reading.
std::optional<ManifestReader> ManifestReader::openAt(int folder, Error* error) {
    ManifestReader reader;
    State& state = *reader._state;
    const auto fail = [error](const std::string& problem) -> std::optional<ManifestReader> {
        if (error)
            *error = corrupt(problem);
        return std::nullopt;
    };
    state.file =
        FileDescriptor(::openat(folder, SnapshotManifest::kFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!state.file || ::fstat(state.file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        // errno is meaningful just when the open failed; an item that opened but isn't a regular
        // file is reported as EINVAL.
        if (error)
            *error = kl_posixErrorWithCode(state.file ? EINVAL : errno);
        return std::nullopt;
    }
    const int fd = state.file.get();
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    state.fileBytes = info.st_size;
    uint8_t magic[sizeof kBinaryMagic];
    uint8_t trailer[kTrailerSize];
    // At least 8 + 1 + 32 = 41 bytes are required, which also keeps the subtractions of the
    // trailer's size from wrapping around.
    if (size < sizeof magic + 1 + kTrailerSize || !preadAll(fd, magic, sizeof magic, 0) ||
        std::memcmp(magic, kBinaryMagic, sizeof magic) != 0 ||
        !preadAll(fd, trailer, sizeof trailer, size - kTrailerSize))
        return fail("not a binary property list");
    const size_t offsetSize = trailer[6], referenceSize = trailer[7];
    const uint64_t objects = readBigEndian(trailer + 8, 8), top = readBigEndian(trailer + 16, 8),
                   table = readBigEndian(trailer + 24, 8);
    // The order of the tests matters: `table` is compared with the trailer's start before it is
    // subtracted. Dividing the space by the offset size avoids a product that could overflow. With
    // at most 256 objects of 8 bytes, the offset table takes no more than 2 KiB of memory.
    if (offsetSize < 1 || offsetSize > 8 || referenceSize < 1 || referenceSize > 8 || objects == 0 ||
        objects > 256 || top >= objects || table <= sizeof magic || table > size - kTrailerSize ||
        objects > (size - kTrailerSize - table) / offsetSize)
        return fail("a malformed trailer");
    std::vector<uint8_t> offsetBytes(static_cast<size_t>(objects * offsetSize));
    if (!preadAll(fd, offsetBytes.data(), offsetBytes.size(), table))
        return fail("an unreadable offset table");
    struct Object {
        uint8_t kind = 0, low = 0;
        uint64_t count = 0; // length, elements or the integer's value
        uint64_t start = 0; // where its contents begin
    };
    // Reads an object's header and works out where its contents begin and how long they are.
    // Strings, data and dictionaries are accepted only if their contents end before the offset
    // table, so later reads through `start` and `count` stay within the objects' part of the file.
    const auto object = [&](uint64_t number, Object& found) {
        if (number >= objects)
            return false;
        const uint64_t offset = readBigEndian(offsetBytes.data() + number * offsetSize, offsetSize);
        if (offset < sizeof magic || offset >= table)
            return false;
        uint8_t header[10] = {};
        const size_t available = static_cast<size_t>(std::min<uint64_t>(sizeof header, table - offset));
        if (!preadAll(fd, header, available, offset))
            return false;
        found.kind = header[0] >> 4;
        found.low = header[0] & 0x0F;
        found.start = offset + 1;
        found.count = found.low;
        if (found.kind == 0x1) {
            // The low bits are the width as a power of two: 0x13 gives 8 bytes. Wider integers
            // than that are refused.
            const size_t width = size_t(1) << found.low;
            if (found.low > 3 || 1 + width > available)
                return false;
            found.count = readBigEndian(header + 1, width);
            return true;
        }
        // The length follows as an integer of its own. 4F 11 01 00 has a width of 2, a length of
        // 256, and contents starting 4 bytes after the marker.
        if (found.low == 0x0F && found.kind != 0x0) {
            if (available < 2 || (header[1] >> 4) != 0x1 || (header[1] & 0x0F) > 3)
                return false;
            const size_t width = size_t(1) << (header[1] & 0x0F);
            if (2 + width > available)
                return false;
            found.count = readBigEndian(header + 2, width);
            found.start = offset + 2 + width;
        }
        // A dictionary needs two references per pair. Dividing the remaining space avoids overflow
        // with a huge count, and `start` can't be past the table here, so the subtraction doesn't
        // wrap.
        const uint64_t unit = found.kind == 0xD ? 2 * referenceSize : 1;
        return found.count <= (table - found.start) / unit;
    };
    Object dictionary;
    if (!object(top, dictionary) || dictionary.kind != 0xD || dictionary.count > 32)
        return fail("no dictionary at the top");
    std::vector<uint8_t> references(static_cast<size_t>(dictionary.count * 2 * referenceSize));
    if (!preadAll(fd, references.data(), references.size(), dictionary.start))
        return fail("unreadable keys");
    std::optional<int64_t> version;
    bool hasPaths = false, hasSizes = false, hasTimes = false, hasDigests = false;
    // The references list all keys before all values, so a pair's value is `dictionary.count`
    // places after its key.
    for (uint64_t pair = 0; pair < dictionary.count; ++pair) {
        Object key, value;
        const uint64_t keyNumber = readBigEndian(references.data() + pair * referenceSize, referenceSize);
        const uint64_t valueNumber =
            readBigEndian(references.data() + (dictionary.count + pair) * referenceSize, referenceSize);
        if (!object(keyNumber, key) || !object(valueNumber, value))
            return fail("an object outside the file");
        // Keys that aren't short ASCII strings are passed over, as are unknown names below, so
        // additional entries don't make a manifest unreadable.
        if (key.kind != 0x5 || key.count > 64)
            continue;
        std::string name(static_cast<size_t>(key.count), '\0');
        if (!preadAll(fd, reinterpret_cast<uint8_t*>(name.data()), name.size(), key.start))
            return fail("an unreadable key");
        const auto region = [&](State::Cursor& cursor, bool& present) {
            if (value.kind != 0x4)
                return false;
            cursor.region = {value.start, value.count};
            present = true;
            return true;
        };
        const auto integer = [&](std::optional<int64_t>& into) {
            if (value.kind != 0x1)
                return false;
            // In a binary property list the 8-byte form is signed and the shorter ones unsigned:
            // eight FF bytes are -1, a single one is 255.
            into = value.low == 3 ? static_cast<int64_t>(value.count)
                                  : static_cast<int64_t>(value.count & 0x7FFFFFFFFFFFFFFF);
            return true;
        };
        // Stays true for unknown names, and also when Sorted or Previous has an unexpected kind:
        // the first then counts as false and the second as absent, without failing the open.
        bool understood = true;
        if (name == "Version")
            understood = integer(version);
        else if (name == "Paths")
            understood = region(state.paths, hasPaths);
        else if (name == "Sizes")
            understood = region(state.sizes, hasSizes);
        else if (name == "ModificationTimes")
            understood = region(state.times, hasTimes);
        else if (name == "Digests")
            understood = region(state.digests, hasDigests);
        else if (name == "SnapshotBytes")
            understood = integer(state.snapshotBytes);
        else if (name == "SharedBytes")
            understood = integer(state.sharedBytes);
        else if (name == "Sorted")
            state.sorted = value.kind == 0x0 && value.low == 0x9;
        else if (name == "Previous" && value.kind == 0x5 && value.count <= 255) {
            std::string previous(static_cast<size_t>(value.count), '\0');
            if (!preadAll(fd, reinterpret_cast<uint8_t*>(previous.data()), previous.size(), value.start))
                return fail("an unreadable entry");
            state.previous = std::move(previous);
        }
        if (!understood)
            return fail("“" + name + "” is of the wrong kind");
    }
    if (!version || *version != kManifestVersion)
        return fail("unknown version");
    if (!hasPaths || !hasSizes || !hasTimes || !hasDigests)
        return fail("an entry is missing");
    // The same length rules as in decode: 3 rows need 24 bytes of sizes, 24 of times and 96 of
    // digests.
    state.count = static_cast<size_t>(state.sizes.region.length / 8);
    if (state.sizes.region.length != state.count * 8 || state.times.region.length != state.count * 8 ||
        state.digests.region.length != state.count * 32 ||
        (state.count == 0) != (state.paths.region.length == 0))
        return fail("the tables differ in length");
    return reader;
}

std::optional<int64_t> ManifestReader::snapshotBytes() const {
    return _state->snapshotBytes;
}
std::optional<int64_t> ManifestReader::sharedBytes() const {
    return _state->sharedBytes;
}
const std::optional<std::string>& ManifestReader::previous() const {
    return _state->previous;
}
bool ManifestReader::sorted() const {
    return _state->sorted;
}
int64_t ManifestReader::fileBytes() const {
    return _state->fileBytes;
}
size_t ManifestReader::count() const {
    return _state->count;
}
// Worth asking once next has returned false; before that, damage further on in the tables hasn't
// been met yet.
bool ManifestReader::damaged() const {
    return _state->damaged;
}

// Takes one row from each of the four cursors, which therefore stay in step. False means either
// the end or damage, so the caller must ask damaged() before relying on having seen all entries.
// After a failed read `entry` may be partly overwritten, and later calls keep returning false.
bool ManifestReader::next(ManifestEntry& entry) {
    State& state = *_state;
    if (state.damaged)
        return false;
    const int fd = state.file.get();
    if (state.index == state.count) {
        // After the last row the paths must be used up too; anything left means more paths than
        // rows. An empty manifest passes, as its path region has length 0.
        state.damaged = !state.paths.atEnd();
        return false;
    }
    uint8_t numbers[16];
    if (!state.paths.readText(fd, entry.path) || !state.sizes.read(fd, numbers, 8) ||
        !state.times.read(fd, numbers + 8, 8) || !state.digests.read(fd, entry.digest.data(), 32)) {
        state.damaged = true;
        return false;
    }
    entry.size = readInt64(numbers);
    entry.modificationNanoseconds = readInt64(numbers + 8);
    ++state.index;
    return true;
}

} // namespace kl::daemon
