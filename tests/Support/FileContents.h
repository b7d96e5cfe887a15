#pragma once

// What a test reads back from files: a log, a status file, /proc, a disk image searched for a secret.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace kl::test {

// The file's bytes; empty when it cannot be read.
inline std::string contentsOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether the bytes occur anywhere in the file, read a piece at a time (images are large).
inline bool fileContains(const std::filesystem::path& path, std::string_view needle) {
    std::ifstream in(path, std::ios::binary);
    std::string window;
    std::vector<char> buffer(1 << 20);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
        window.append(buffer.data(), static_cast<size_t>(in.gcount()));
        if (window.find(needle) != std::string::npos)
            return true;
        window.erase(0, window.size() > needle.size() ? window.size() - needle.size() : 0);
    }
    return false;
}

} // namespace kl::test
