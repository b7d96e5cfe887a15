/*
 * Holds an event descriptor's bytes and fills one from a file. fromFile() opens the path, checks
 * on the open descriptor that it is a regular file within the limit, and reads it in chunks into a
 * vector that a CEDescCodable then owns. Readers get the bytes out in two steps:
 * CEGetDescDataSize() to size a buffer, then CEGetDescData() to fill it.
 */
#include "SettingsExtension/Extension/CEDescCodable.h"

#include "Platform/Foundation/ErrorAdditions.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kl {

size_t CEGetDescDataSize(const CEDesc* desc) {
    return desc ? desc->data.size() : 0;
}

// A null buffer passes only with size 0: an empty descriptor then gives kCENoErr, and one of 10
// bytes gives kCEBufferTooSmallErr.
CEErr CEGetDescData(const CEDesc* desc, void* buffer, size_t size) {
    if (!desc || (!buffer && size > 0))
        return kCEParamErr;
    if (size < desc->data.size())
        return kCEBufferTooSmallErr;
    // memcpy must not get a null pointer even for zero bytes, and both pointers may be null here
    // when the data is empty.
    if (!desc->data.empty())
        std::memcpy(buffer, desc->data.data(), desc->data.size());
    return kCENoErr;
}

CEDescCodable::CEDescCodable()
    : _desc(std::make_shared<const CEDesc>()) {}

CEDescCodable::CEDescCodable(std::vector<uint8_t> bytes)
    : _desc(std::make_shared<const CEDesc>(CEDesc{std::move(bytes)})) {}

namespace {

// The POSIX error, with the file named in its description; `reason` replaces the error's own words.
Error fileError(int code, const std::filesystem::path& path, const std::string& what,
                std::string reason = {}) {
    if (reason.empty())
        reason = kl_posixErrorWithCode(code).localizedDescription();
    return Error(kPOSIXErrorDomain, code,
                 Dictionary{{kLocalizedDescriptionKey, Value(what + " “" + path.string() + "”: " + reason)}});
}

} // namespace

std::optional<CEDescCodable> CEDescCodable::fromFile(const std::filesystem::path& path, Error* error,
                                                     size_t maxBytes) {
    auto fail = [&](int code, const std::string& what,
                    std::string reason = {}) -> std::optional<CEDescCodable> {
        if (error)
            *error = fileError(code, path, what, std::move(reason));
        return std::nullopt;
    };
    // Without blocking: opening a FIFO for reading would wait for a writer that may never come.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0)
        return fail(errno, "Cannot read the event file");
    // Declared only once the open has succeeded, so each return below closes a valid descriptor.
    struct Closer {
        int descriptor;
        ~Closer() { ::close(descriptor); }
    } closer{descriptor};
    struct stat status {};
    if (::fstat(descriptor, &status) != 0)
        return fail(errno, "Cannot read the event file");
    if (S_ISDIR(status.st_mode))
        return fail(EISDIR, "Cannot read the event file");
    // A FIFO, a socket or a device has no end that can be relied on.
    if (!S_ISREG(status.st_mode))
        return fail(EINVAL, "Cannot read the event file", "it is not a regular file");
    // Refuses by the reported size before reading; a file of exactly maxBytes passes, so by
    // default 524288 bytes are accepted and 524289 are not.
    if (static_cast<uintmax_t>(status.st_size) > maxBytes)
        return fail(EFBIG, "The event file is too large");
    std::vector<uint8_t> bytes;
    uint8_t chunk[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(descriptor, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail(errno, "Cannot read the event file");
        // The end is where read() gives 0, not st_size, so a file that shrank meanwhile gives its
        // shorter data.
        if (got == 0)
            break;
        // The file may grow while it is read.
        if (bytes.size() + static_cast<size_t>(got) > maxBytes)
            return fail(EFBIG, "The event file is too large");
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    return CEDescCodable(std::move(bytes));
}

} // namespace kl
