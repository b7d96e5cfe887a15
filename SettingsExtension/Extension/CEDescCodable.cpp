/*
 * Holds an event's raw bytes in a shared, immutable descriptor and copies them out through C-style
 * calls. Callers ask for the size first, then pass a buffer at least that large. Loading from a
 * file gathers the bytes in memory under a limit, and failures come back as an empty optional
 * plus, if requested, a POSIX error naming the path.
 */
#include "SettingsExtension/Extension/CEDescCodable.h"

#include "Platform/Foundation/ErrorAdditions.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace kl {

size_t CEGetDescDataSize(const CEDesc* desc) {
    return desc ? desc->data.size() : 0;
}

CEErr CEGetDescData(const CEDesc* desc, void* buffer, size_t size) {
    if (!desc || (!buffer && size > 0))
        return kCEParamErr;
    if (size < desc->data.size())
        return kCEBufferTooSmallErr;
    // An empty descriptor may come with a null buffer, which memcpy must not receive even for zero
    // bytes.
    if (!desc->data.empty())
        std::memcpy(buffer, desc->data.data(), desc->data.size());
    return kCENoErr;
}

CEDescCodable::CEDescCodable()
    : _desc(std::make_shared<const CEDesc>()) {}

CEDescCodable::CEDescCodable(std::vector<uint8_t> bytes)
    : _desc(std::make_shared<const CEDesc>(CEDesc{std::move(bytes)})) {}

namespace {

// The POSIX error, with the file named in its description.
Error fileError(int code, const std::filesystem::path& path, const std::string& what) {
    const Error posix = kl_posixErrorWithCode(code);
    return Error(kPOSIXErrorDomain, code,
                 Dictionary{{kLocalizedDescriptionKey,
                             Value(what + " “" + path.string() + "”: " + posix.localizedDescription())}});
}

} // namespace

std::optional<CEDescCodable> CEDescCodable::fromFile(const std::filesystem::path& path, Error* error,
                                                     size_t maxBytes) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        const int code = errno ? errno : ENOENT;
        if (error)
            *error = fileError(code, path, "Cannot read the event file");
        return std::nullopt;
    }
    std::vector<uint8_t> bytes;
    char chunk[64 * 1024];
    // The final short read fails yet still delivers bytes, so gcount keeps them: 70000 bytes
    // arrive as 65536, then 4464.
    while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
        // Tested before appending, so the vector never outgrows maxBytes; a file of exactly that
        // size passes.
        if (bytes.size() + static_cast<size_t>(file.gcount()) > maxBytes) {
            if (error)
                *error = fileError(EFBIG, path, "The event file is too large");
            return std::nullopt;
        }
        bytes.insert(bytes.end(), chunk, chunk + file.gcount());
    }
    if (file.bad()) {
        if (error)
            *error = fileError(EIO, path, "Cannot read the event file");
        return std::nullopt;
    }
    return CEDescCodable(std::move(bytes));
}

} // namespace kl
