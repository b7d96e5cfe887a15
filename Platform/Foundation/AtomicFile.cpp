#include "Platform/Foundation/AtomicFile.h"

#include "Platform/Foundation/ErrorAdditions.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kl {

namespace {

Error fileError(int code, std::string_view action, const std::filesystem::path& path) {
    const Error posix = kl_posixErrorWithCode(code);
    return Error(kPOSIXErrorDomain, code,
                 Dictionary{{kLocalizedDescriptionKey, std::string(action) + " “" + path.string() +
                                                           "” failed: " + posix.localizedDescription()},
                            {"Path", path.string()}});
}

bool fail(Error* error, int code, std::string_view action, const std::filesystem::path& path) {
    if (error)
        *error = fileError(code, action, path);
    return false;
}

// Closes the descriptor and removes the temporary file unless the rename consumed it.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::filesystem::path& target)
        : _path(target.parent_path() / ("." + target.filename().string() + ".XXXXXX")) {
        std::string pattern = _path.string();
        _fd = ::mkstemp(pattern.data());
        _path = pattern;
    }
    ~TemporaryFile() {
        if (_fd >= 0)
            ::close(_fd);
        if (!_renamed)
            ::unlink(_path.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    int fd() const { return _fd; }
    const std::filesystem::path& path() const { return _path; }
    bool close() {
        const int fd = _fd;
        _fd = -1;
        return ::close(fd) == 0;
    }
    void markRenamed() { _renamed = true; }

private:
    std::filesystem::path _path;
    int _fd = -1;
    bool _renamed = false;
};

} // namespace

bool writeFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> bytes, Error* error,
                         std::optional<std::filesystem::perms> mode) {
    return writeFileAtomically(path, bytes, error, mode, AtomicWriteHooks{});
}

bool writeFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> bytes, Error* error,
                         std::optional<std::filesystem::perms> mode, const AtomicWriteHooks& hooks) {
    const std::filesystem::path target = path.has_parent_path() ? path : std::filesystem::path(".") / path;
    TemporaryFile temporary(target);
    if (temporary.fd() < 0)
        return fail(error, errno, "Creating a file beside", target);
    // mkstemp makes 0600; other files get the usual permissions of a new file.
    const mode_t permissions = mode ? static_cast<mode_t>(*mode) : [] {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        return static_cast<mode_t>(0666 & ~mask);
    }();
    if (::fchmod(temporary.fd(), permissions) != 0)
        return fail(error, errno, "Setting the permissions of", target);
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t result = ::write(temporary.fd(), bytes.data() + written, bytes.size() - written);
        if (result < 0) {
            if (errno == EINTR)
                continue;
            return fail(error, errno, "Writing", target);
        }
        written += static_cast<size_t>(result);
    }
    if (::fsync(temporary.fd()) != 0)
        return fail(error, errno, "Flushing", target);
    if (hooks.beforeRename)
        hooks.beforeRename(temporary.fd());
    if (!temporary.close())
        return fail(error, errno, "Closing", target);
    if (::rename(temporary.path().c_str(), target.c_str()) != 0)
        return fail(error, errno, "Replacing", target);
    temporary.markRenamed();
    if (hooks.afterRename)
        hooks.afterRename();
    if (const int folder = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return true;
}

bool writeFileAtomically(const std::filesystem::path& path, std::string_view text, Error* error,
                         std::optional<std::filesystem::perms> mode) {
    return writeFileAtomically(
        path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), error,
        mode);
}

std::optional<std::vector<uint8_t>> readWholeFile(const std::filesystem::path& path, Error* error,
                                                  std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail(error, errno, "Opening", path);
        return std::nullopt;
    }
    std::vector<uint8_t> bytes;
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t result = ::read(fd, buffer, sizeof buffer);
        if (result < 0) {
            if (errno == EINTR)
                continue;
            const int code = errno;
            ::close(fd);
            fail(error, code, "Reading", path);
            return std::nullopt;
        }
        if (result == 0)
            break;
        if (bytes.size() + static_cast<size_t>(result) > limit) {
            ::close(fd);
            fail(error, EFBIG, "Reading", path);
            return std::nullopt;
        }
        bytes.insert(bytes.end(), buffer, buffer + result);
    }
    ::close(fd);
    return bytes;
}

} // namespace kl
