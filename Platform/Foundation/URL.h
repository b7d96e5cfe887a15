#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kl {

// An absolute URL (RFC 3986), kept as its string. Components come back percent-decoded; the path keeps its
// encoding inside the string. Always valid: the only ways to make one are parse and fileURL.
class URL {
public:
    // Absent for text that is no absolute URL (no scheme, invalid characters, a port above 65535).
    static std::optional<URL> parse(std::string_view string);

    // The text percent-encoded for the user information of a URL ("user:password@"): everything but the
    // unreserved characters (letters, digits, "-._~") is encoded, ":" and "@" among them; "/" too, so it is
    // also a single path segment's form (a share's name).
    static std::string percentEncodedUserInfo(std::string_view text);

    // A file URL for a path; a relative path is taken from the current directory. A directory URL ends in
    // "/". The path is a C string as every file-system call takes it: a NUL ends it.
    static URL fileURL(std::string_view path, bool isDirectory = false);

    // The whole URL, password included (peers need it); logs use description().
    const std::string& absoluteString() const { return _string; }
    std::string description() const; // the password replaced by "********"

    std::string scheme() const;
    std::optional<std::string> user() const;
    std::optional<std::string> password() const;
    std::optional<std::string> host() const; // without the brackets of an IP literal
    std::optional<uint16_t> port() const;
    std::optional<std::string> query() const;    // as written, still encoded
    std::optional<std::string> fragment() const; // as written, still encoded

    // Percent-decoded; a trailing "/" is dropped except for the root ("/").
    std::string path() const;
    std::string lastPathComponent() const; // "/" for the root, "" when there is no path
    std::string pathExtension() const;     // "" when the last component has none
    bool hasDirectoryPath() const;         // the path ends in "/"
    bool isFileURL() const;

    // Components are given decoded and are encoded here; a "/" inside one separates components.
    URL appendingPathComponent(std::string_view component, bool isDirectory = false) const;
    URL appendingPathExtension(std::string_view extension) const;
    URL deletingLastPathComponent() const; // the parent, as a directory URL

    friend bool operator==(const URL& a, const URL& b) { return a._string == b._string; }
    friend std::strong_ordering operator<=>(const URL& a, const URL& b) { return a._string <=> b._string; }

private:
    // Where each part sits in _string (RFC 3986, appendix B).
    struct Parts {
        size_t schemeEnd = 0;                 // the ':'
        std::optional<size_t> authorityBegin; // after "//"
        size_t pathBegin = 0, pathEnd = 0;    // the path is [pathBegin, pathEnd)
        std::optional<size_t> queryBegin;     // after '?'
        std::optional<size_t> fragmentBegin;  // after '#'
    };
    struct Authority {
        std::optional<std::string_view> userInfo;
        std::string_view host;
        std::optional<std::string_view> port;
    };

    explicit URL(std::string string);
    std::string_view rawPath() const;
    std::optional<Authority> authority() const;
    URL replacingPath(std::string_view rawPath) const;

    std::string _string;
    Parts _parts;
};

} // namespace kl

template <>
struct std::hash<kl::URL> {
    size_t operator()(const kl::URL& url) const noexcept {
        return std::hash<std::string>()(url.absoluteString());
    }
};
