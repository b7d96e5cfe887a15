/*
 * Turns the text of a mount table into entries and answers questions about comma-separated option
 * lists. parseMountTableLines cuts the text into lines and fields, as views made by split, and
 * copies what an entry keeps, so the result does not depend on the text. readMountTableLines feeds
 * it a whole file, and the two option helpers reuse split.
 */
#include "Platform/Foundation/MountTable.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/sysmacros.h>

namespace kl {

namespace {

// Space, tab, newline and backslash are written as \040, \011, \012 and \134.
std::string unescape(std::string_view field) {
    // \040 gives 0 * 64 + 4 * 8 + 0 = 32, a space. Stepping over the three digits keeps decoded
    // text from being decoded again: \134040 ends as a backslash and 040.
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        const auto octal = [&](size_t at) { return field[at] >= '0' && field[at] <= '7'; };
        if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                            (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

// Empty pieces are dropped. The pieces are views into the text, which has to outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find(separator, at);
        const size_t stop = end == std::string_view::npos ? text.size() : end;
        if (stop > at)
            out.push_back(text.substr(at, stop - at));
        at = stop + 1;
    }
    return out;
}

} // namespace

std::vector<MountTableLine> parseMountTableLines(std::string_view text) {
    std::vector<MountTableLine> table;
    for (const std::string_view line : split(text, '\n')) {
        // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL…] - TYPE SOURCE SUPER-OPTIONS
        const auto parts = split(line, ' ');
        const auto separator = std::find(parts.begin(), parts.end(), "-");
        // The optional fields vary in number, so type and source are counted from the "-", which
        // has to come after the six fixed fields.
        if (parts.size() < 5 || separator == parts.end() || separator - parts.begin() < 6 ||
            parts.end() - separator < 3)
            continue;
        MountTableLine entry;
        entry.mountPoint = unescape(parts[4]);
        if (!entry.mountPoint.is_absolute())
            continue;
        entry.type = unescape(separator[1]);
        entry.source = unescape(separator[2]);
        entry.options = std::string(parts[5]);
        if (parts.end() - separator > 3)
            entry.superOptions = std::string(separator[3]);
        unsigned major = 0, minor = 0;
        // The device stays 0 when this field is not two numbers; the line is still kept.
        if (std::sscanf(std::string(parts[2]).c_str(), "%u:%u", &major, &minor) == 2)
            entry.device = makedev(major, minor);
        table.push_back(std::move(entry));
    }
    return table;
}

std::vector<MountTableLine> readMountTableLines(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return parseMountTableLines(text.str());
}

bool hasMountOption(std::string_view options, std::string_view option) {
    const auto all = split(options, ',');
    // Compares whole options, so "ro" is not found in "errors=remount-ro".
    return std::find(all.begin(), all.end(), option) != all.end();
}

std::string mountOptionValue(std::string_view options, std::string_view name) {
    // The first match wins. In "user_id=1000", "user" does not match, because "_" and not "="
    // follows it.
    for (const std::string_view option : split(options, ','))
        if (option.size() > name.size() && option.substr(0, name.size()) == name &&
            option[name.size()] == '=')
            return std::string(option.substr(name.size() + 1));
    return {};
}

} // namespace kl
