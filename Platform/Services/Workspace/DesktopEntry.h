#pragma once

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/URL.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kl {

// The [Desktop Entry] group of a desktop entry file: how the desktop names, shows and starts an application.
struct DesktopEntry {
    std::map<std::string, std::string, std::less<>> values; // unlocalised keys, escapes resolved
    std::filesystem::path path;

    static std::optional<DesktopEntry> load(const std::filesystem::path& path, Error* error = nullptr);
    static std::optional<DesktopEntry> parse(std::string_view text, const std::filesystem::path& path,
                                             Error* error = nullptr);

    std::optional<std::string> value(std::string_view key) const;
    bool boolean(std::string_view key) const; // "true"; anything else is false

    // A shown, startable application: Type=Application, not Hidden, with an Exec line (and, when it has
    // TryExec, that program installed).
    bool isLaunchableApplication() const;

    // The program and its arguments from the Exec line, field codes filled in: %f %F %u %U from `urls`
    // (local paths for %f %F), %i the icon, %c the name, %k the entry's path; the deprecated codes dropped.
    // nullopt with an error for a line that does not parse (an open quote, an unknown field code).
    std::optional<std::vector<std::string>> commandLine(const std::vector<URL>& urls,
                                                        Error* error = nullptr) const;

    // Splits an Exec value into arguments by the quoting rules of desktop entries.
    static std::optional<std::vector<std::string>> splitExec(std::string_view exec,
                                                             std::string* problem = nullptr);
};

} // namespace kl
