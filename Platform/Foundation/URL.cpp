/*
 * Cuts a URL into offsets within its own string once, then answers questions about it by slicing
 * that string. parse lets uriparser judge the text first, so the constructor can find the borders
 * by plain character searches that rely on valid input. The authority is split again on each call
 * of authority(), which user, password, host, port and description share. Slices are taken from
 * the encoded text and decoded afterwards, so an encoded delimiter does not act as a separator.
 * Edits end in replacingPath, which builds a new string and new offsets, leaving the original
 * untouched.
 */
#include "Platform/Foundation/URL.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <uriparser/Uri.h>
#include <vector>

namespace kl {

namespace {

constexpr std::string_view kRedactedPassword = "********";

// Decoding works in place on a copy and never lengthens it ("%41" becomes "A"); the returned end
// gives the new size. URI_FALSE keeps "+" as a plus instead of making it a space.
std::string percentDecoded(std::string_view text) {
    std::string buffer(text);
    // Valid URLs hold no NUL, so the C-string interface sees the whole text; decoded NULs stay in the result.
    const char* end = uriUnescapeInPlaceExA(buffer.data(), URI_FALSE, URI_BR_DONT_TOUCH);
    buffer.resize(static_cast<size_t>(end - buffer.data()));
    return buffer;
}

std::string untilNul(std::string_view text) {
    return std::string(text.substr(0, text.find('\0')));
}

// Encodes a relative file-name text (segments separated by "/") the way file URLs are built, so that a URL
// made from a whole path equals one made by appending its components.
std::string encodedRelativePath(const std::string& relative) {
    // Sized for the worst case, where each byte becomes three, as a space becomes "%20".
    std::vector<char> buffer(7 + 3 * relative.size() + 1);
    if (uriUnixFilenameToUriStringA(relative.c_str(), buffer.data()) != URI_SUCCESS)
        return {};
    return buffer.data();
}

bool portIsValid(std::string_view digits) {
    if (digits.empty())
        return true;
    if (digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    return std::stoul(std::string(digits)) <= 65535;
}

} // namespace

URL::URL(std::string string)
    : _string(std::move(string)) {
    const std::string_view s = _string;
    _parts.schemeEnd = s.find(':');
    size_t position = _parts.schemeEnd + 1;
    if (s.substr(position, 2) == "//") {
        _parts.authorityBegin = position + 2;
        position = std::min(s.find_first_of("/?#", position + 2), s.size());
    }
    _parts.pathBegin = position;
    _parts.pathEnd = std::min(s.find_first_of("?#", position), s.size());
    // A '?' starts a query only if it comes before any '#'; in "x:a#b?c" it belongs to the
    // fragment.
    if (_parts.pathEnd < s.size() && s[_parts.pathEnd] == '?')
        _parts.queryBegin = _parts.pathEnd + 1;
    if (const size_t hash = s.find('#', _parts.pathEnd); hash != std::string_view::npos)
        _parts.fragmentBegin = hash + 1;
}

std::optional<URL> URL::parse(std::string_view string) {
    if (string.empty())
        return std::nullopt;
    UriUriA uri;
    const char* errorPosition = nullptr;
    // Both ends are passed because a string_view need not be NUL-terminated.
    if (uriParseSingleUriExA(&uri, string.data(), string.data() + string.size(), &errorPosition) !=
        URI_SUCCESS)
        return std::nullopt;
    // Read before the members are freed, because freeing them resets the structure.
    const bool hasScheme = uri.scheme.first != nullptr;
    uriFreeUriMembersA(&uri);
    if (!hasScheme)
        return std::nullopt; // a relative reference means nothing without a base
    URL url{std::string(string)};
    if (const auto authority = url.authority();
        authority && authority->port && !portIsValid(*authority->port))
        return std::nullopt;
    return url;
}

URL URL::fileURL(std::string_view path, bool isDirectory) {
    std::string absolute = untilNul(path);
    // An empty path also lands here and becomes the current directory with a trailing "/", so the
    // result is a directory URL whatever isDirectory says.
    if (absolute.empty() || absolute.front() != '/') {
        std::error_code error;
        auto directory = std::filesystem::current_path(error);
        if (error)
            directory = "/";
        absolute = (directory / absolute).string();
    }
    std::vector<char> buffer(7 + 3 * absolute.size() + 1);
    uriUnixFilenameToUriStringA(absolute.c_str(), buffer.data());
    std::string string = buffer.data();
    if (isDirectory && string.back() != '/')
        string += '/';
    return URL(std::move(string));
}

std::string_view URL::rawPath() const {
    return std::string_view(_string).substr(_parts.pathBegin, _parts.pathEnd - _parts.pathBegin);
}

std::optional<URL::Authority> URL::authority() const {
    if (!_parts.authorityBegin)
        return std::nullopt;
    std::string_view text =
        std::string_view(_string).substr(*_parts.authorityBegin, _parts.pathBegin - *_parts.authorityBegin);
    Authority result;
    if (const size_t at = text.rfind('@'); at != std::string_view::npos) {
        result.userInfo = text.substr(0, at);
        text.remove_prefix(at + 1);
    }
    size_t portColon = std::string_view::npos;
    // An IPv6 literal holds colons itself, so a port is looked for only right after the ']'. In
    // "[::1]:8080" the bracket closes at 4, the host is "::1" and the port colon is at 5.
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        result.host = text.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
        if (close != std::string_view::npos && close + 1 < text.size() && text[close + 1] == ':')
            portColon = close + 1;
    } else {
        portColon = text.find(':');
        result.host = text.substr(0, portColon);
    }
    if (portColon != std::string_view::npos)
        result.port = text.substr(portColon + 1);
    return result;
}

std::string URL::percentEncodedUserInfo(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Taken as unsigned char so that bytes from 0x80 up index kHex correctly: 0xC3 becomes "%C3".
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::string URL::description() const {
    const auto parts = authority();
    if (!parts || !parts->userInfo)
        return _string;
    const size_t colon = parts->userInfo->find(':');
    if (colon == std::string_view::npos)
        return _string;
    const size_t passwordBegin = *_parts.authorityBegin + colon + 1;
    const size_t passwordEnd = *_parts.authorityBegin + parts->userInfo->size();
    std::string redacted = _string;
    redacted.replace(passwordBegin, passwordEnd - passwordBegin, kRedactedPassword);
    return redacted;
}

std::string URL::scheme() const {
    return _string.substr(0, _parts.schemeEnd);
}

std::optional<std::string> URL::user() const {
    const auto parts = authority();
    if (!parts || !parts->userInfo)
        return std::nullopt;
    // Split at the first raw ':' and decoded afterwards: "a%3Ab:c" gives the user "a:b" and the
    // password "c".
    return percentDecoded(parts->userInfo->substr(0, parts->userInfo->find(':')));
}

std::optional<std::string> URL::password() const {
    const auto parts = authority();
    if (!parts || !parts->userInfo)
        return std::nullopt;
    const size_t colon = parts->userInfo->find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    return percentDecoded(parts->userInfo->substr(colon + 1));
}

std::optional<std::string> URL::host() const {
    const auto parts = authority();
    if (!parts)
        return std::nullopt;
    return percentDecoded(parts->host);
}

std::optional<uint16_t> URL::port() const {
    const auto parts = authority();
    if (!parts || !parts->port || parts->port->empty())
        return std::nullopt;
    // The conversion fits because parse has already checked the digits with portIsValid.
    return static_cast<uint16_t>(std::stoul(std::string(*parts->port)));
}

std::optional<std::string> URL::query() const {
    if (!_parts.queryBegin)
        return std::nullopt;
    // fragmentBegin is one past the '#', so the query ends one before it. "x:a?" yields an empty
    // query, not an absent one.
    const size_t end = _parts.fragmentBegin ? *_parts.fragmentBegin - 1 : _string.size();
    return _string.substr(*_parts.queryBegin, end - *_parts.queryBegin);
}

std::optional<std::string> URL::fragment() const {
    if (!_parts.fragmentBegin)
        return std::nullopt;
    return _string.substr(*_parts.fragmentBegin);
}

std::string URL::path() const {
    std::string decoded = percentDecoded(rawPath());
    if (decoded.size() > 1 && decoded.back() == '/')
        decoded.pop_back();
    return decoded;
}

std::string URL::lastPathComponent() const {
    std::string_view raw = rawPath();
    if (raw.empty())
        return {};
    // Trailing slashes go while the text is still encoded, so "/a/b%2Fc/" gives "b/c" as one name.
    while (raw.size() > 1 && raw.back() == '/')
        raw.remove_suffix(1);
    if (raw == "/")
        return "/";
    const size_t slash = raw.rfind('/');
    return percentDecoded(slash == std::string_view::npos ? raw : raw.substr(slash + 1));
}

std::string URL::pathExtension() const {
    const std::string last = lastPathComponent();
    const size_t dot = last.rfind('.');
    // A leading dot marks a hidden name, not an extension: ".profile" has none, while "a.tar.gz"
    // gives "gz".
    if (last == "/" || dot == std::string::npos || dot == 0)
        return {};
    return last.substr(dot + 1);
}

bool URL::hasDirectoryPath() const {
    const std::string_view raw = rawPath();
    return !raw.empty() && raw.back() == '/';
}

bool URL::isFileURL() const {
    const std::string_view scheme = std::string_view(_string).substr(0, _parts.schemeEnd);
    // Schemes ignore case. The length test comes first because std::equal would otherwise read
    // past the literal for a longer scheme.
    return scheme.size() == 4 && std::equal(scheme.begin(), scheme.end(), "file", [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

// Takes a path that is already encoded. Everything from pathEnd on is kept, so the query and
// fragment survive each path edit.
URL URL::replacingPath(std::string_view rawPath) const {
    std::string string = _string.substr(0, _parts.pathBegin);
    string += rawPath;
    string += std::string_view(_string).substr(_parts.pathEnd);
    return URL(std::move(string));
}

URL URL::appendingPathComponent(std::string_view component, bool isDirectory) const {
    std::string relative = untilNul(component);
    // Leading slashes are dropped so that they do not double the separator; a component of slashes
    // alone becomes empty and adds no name.
    relative.erase(0, relative.find_first_not_of('/'));
    std::string path(rawPath());
    if (!relative.empty()) {
        if (path.empty() ? _parts.authorityBegin.has_value() : path.back() != '/')
            path += '/';
        path += encodedRelativePath(relative);
    }
    if (isDirectory && (path.empty() || path.back() != '/'))
        path += '/';
    return replacingPath(path);
}

URL URL::appendingPathExtension(std::string_view extension) const {
    std::string_view body = rawPath();
    const bool isDirectory = !body.empty() && body.back() == '/';
    if (isDirectory)
        body.remove_suffix(1);
    const std::string text = untilNul(extension);
    // With no name to extend, as for the root, or no extension given, the URL comes back
    // unchanged.
    if (body.empty() || body.back() == '/' || text.empty())
        return *this;
    // A "/" in an extension is part of the name, not a new component.
    std::string encoded;
    size_t begin = 0;
    while (true) {
        const size_t slash = text.find('/', begin);
        // On the last piece slash is npos, and the huge count that results makes substr take the
        // rest. "a/b" is encoded as "a%2Fb".
        encoded += encodedRelativePath(text.substr(begin, slash - begin));
        if (slash == std::string::npos)
            break;
        encoded += "%2F";
        begin = slash + 1;
    }
    std::string path(body);
    path += '.';
    path += encoded;
    // The slash removed above returns after the extension: "/a/b/" with "txt" becomes "/a/b.txt/".
    if (isDirectory)
        path += '/';
    return replacingPath(path);
}

URL URL::deletingLastPathComponent() const {
    std::string_view body = rawPath();
    while (body.size() > 1 && body.back() == '/')
        body.remove_suffix(1);
    // The root is its own parent, so a loop that climbs upward must stop when the URL no longer
    // changes.
    if (body.empty() || body == "/")
        return *this;
    const size_t slash = body.rfind('/');
    // The slash before the removed name stays, which makes the result a directory: "/a/b" gives
    // "/a/", and "/a" gives "/".
    return replacingPath(slash == std::string_view::npos ? std::string_view() : body.substr(0, slash + 1));
}

} // namespace kl
