/*
 * Reads desktop entry files and turns their Exec lines into argument lists. load fetches the bytes
 * for parse, which keeps the plain keys of the main group with their escapes resolved. commandLine
 * first has splitExec cut the line by its quotes and only then fills in the field codes, so a path
 * with spaces stays one argument. An unclosed group header, or a line without “=” in the main
 * group, ends parsing with an error, while a missing key is just an absent value.
 */
#include "Platform/Services/Workspace/DesktopEntry.h"

#include "Platform/Foundation/AtomicFile.h"
#include "Platform/Services/Workspace/Workspace.h"

#include <cstdlib>
#include <unistd.h>

namespace kl {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxEntryBytes = 1024 * 1024;

// Also takes a trailing carriage return, so files with CRLF line ends parse like others. The
// result is a view into the caller's text.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// The string escapes of values: \s \n \t \r \\.
std::string unescaped(std::string_view value) {
    std::string result;
    for (size_t index = 0; index < value.size(); ++index) {
        const char c = value[index];
        // A backslash at the very end has nothing to escape and is kept.
        if (c != '\\' || index + 1 == value.size()) {
            result.push_back(c);
            continue;
        }
        switch (const char next = value[++index]) {
        case 's':
            result.push_back(' ');
            break;
        case 'n':
            result.push_back('\n');
            break;
        case 't':
            result.push_back('\t');
            break;
        case 'r':
            result.push_back('\r');
            break;
        case '\\':
            result.push_back('\\');
            break;
        default:
            // Unknown escapes keep their backslash, so that one meant for the quoting of Exec,
            // such as \" or \$, still reaches splitExec.
            result.push_back('\\');
            result.push_back(next);
        }
    }
    return result;
}

bool fail(Error* error, const fs::path& path, std::string problem) {
    if (error)
        *error = workspaceError(WorkspaceErrorCode::InvalidApplication,
                                "The application entry “" + path.string() + "” is damaged: " + problem);
    return false;
}

// A name with a slash is tested as a path, a bare one in each PATH folder in turn. Empty PATH
// items are skipped, not taken as the current folder: “/usr/bin::/bin” gives two tries.
bool isExecutableProgram(const std::string& program) {
    if (program.find('/') != std::string::npos)
        return ::access(program.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::string_view folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!folders.empty()) {
        // For the last folder this is npos, and substr then takes all that is left. The view must
        // be emptied in that case, since npos + 1 wraps to 0 and the loop would start over on the
        // same folder.
        const size_t colon = folders.find(':');
        const std::string_view folder = folders.substr(0, colon);
        if (!folder.empty() && ::access((fs::path(folder) / program).c_str(), X_OK) == 0)
            return true;
        folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
    }
    return false;
}

// A URL that is no file has no local path, so its full text is passed even for %f and %F.
std::string localPath(const URL& url) {
    return url.isFileURL() ? url.path() : url.absoluteString();
}

} // namespace

std::optional<DesktopEntry> DesktopEntry::load(const fs::path& path, Error* error) {
    Error readError;
    const auto bytes = readWholeFile(path, &readError, kMaxEntryBytes);
    if (!bytes) {
        if (error)
            *error =
                workspaceError(WorkspaceErrorCode::InvalidApplication,
                               "The application entry cannot be read: " + readError.localizedDescription());
        return std::nullopt;
    }
    // parse copies what it keeps, so nothing in the entry points into these bytes after the
    // return.
    return parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), path, error);
}

std::optional<DesktopEntry> DesktopEntry::parse(std::string_view text, const fs::path& path, Error* error) {
    DesktopEntry entry;
    entry.path = path;
    bool inMainGroup = false;
    bool sawMainGroup = false;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = trimmed(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#')
            continue;
        if (line.front() == '[') {
            if (line.back() != ']') {
                fail(error, path, "a group header is not closed");
                return std::nullopt;
            }
            // Each header decides anew: keys below another group, such as “[Desktop Action New]”,
            // are skipped until a main header comes again.
            inMainGroup = line == "[Desktop Entry]";
            sawMainGroup = sawMainGroup || inMainGroup;
            continue;
        }
        if (!inMainGroup)
            continue;
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            fail(error, path, "the line “" + std::string(line) + "” has no value");
            return std::nullopt;
        }
        const std::string_view key = trimmed(line.substr(0, equals));
        if (key.empty() || key.find('[') != std::string_view::npos)
            continue; // localised variants: the plain value stands for all of them
        // The first of repeated keys wins, as try_emplace does not overwrite. Trimming comes
        // before unescaping, so a space written as \s at either end of a value survives.
        entry.values.try_emplace(std::string(key), unescaped(trimmed(line.substr(equals + 1))));
    }
    if (!sawMainGroup) {
        fail(error, path, "it has no [Desktop Entry] group");
        return std::nullopt;
    }
    return entry;
}

std::optional<std::string> DesktopEntry::value(std::string_view key) const {
    const auto found = values.find(key);
    if (found == values.end())
        return std::nullopt;
    return found->second;
}

bool DesktopEntry::boolean(std::string_view key) const {
    // An absent key is an empty optional, which never equals the text, so it counts as false too.
    return value(key) == "true";
}

bool DesktopEntry::isLaunchableApplication() const {
    if (value("Type") != "Application" || boolean("Hidden"))
        return false;
    const auto exec = value("Exec");
    if (!exec || exec->empty())
        return false;
    const auto tryExec = value("TryExec");
    return !tryExec || isExecutableProgram(*tryExec);
}

// Quotes may open in the middle of an argument, and text that touches them joins it: --name="My
// App" gives the single argument --name=My App.
std::optional<std::vector<std::string>> DesktopEntry::splitExec(std::string_view exec, std::string* problem) {
    std::vector<std::string> arguments;
    std::string current;
    bool inArgument = false;
    for (size_t index = 0; index < exec.size(); ++index) {
        const char c = exec[index];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (inArgument)
                arguments.push_back(std::exchange(current, {}));
            inArgument = false;
            continue;
        }
        // Set before the quote is looked at, so that "" counts as an argument although it adds no
        // characters.
        inArgument = true;
        if (c != '"') {
            current.push_back(c);
            continue;
        }
        // A quoted argument: \" \` \$ \\ stand for the character itself.
        bool closed = false;
        // Moves the outer index along, so that after the closing quote the outer loop goes on with
        // the character behind it.
        for (++index; index < exec.size(); ++index) {
            const char q = exec[index];
            if (q == '"') {
                closed = true;
                break;
            }
            // Before other characters the backslash is kept: \x inside quotes stays two
            // characters.
            if (q == '\\' && index + 1 < exec.size() &&
                (exec[index + 1] == '"' || exec[index + 1] == '`' || exec[index + 1] == '$' ||
                 exec[index + 1] == '\\'))
                current.push_back(exec[++index]);
            else
                current.push_back(q);
        }
        if (!closed) {
            if (problem)
                *problem = "a quoted argument is not closed";
            return std::nullopt;
        }
    }
    if (inArgument)
        arguments.push_back(std::move(current));
    if (arguments.empty()) {
        if (problem)
            *problem = "it names no program";
        return std::nullopt;
    }
    return arguments;
}

std::optional<std::vector<std::string>> DesktopEntry::commandLine(const std::vector<URL>& urls,
                                                                  Error* error) const {
    std::string problem;
    // A missing Exec is treated as an empty line, which splitExec refuses because it names no
    // program.
    const auto split = splitExec(value("Exec").value_or(""), &problem);
    if (!split) {
        fail(error, path, "its Exec line is unusable: " + problem);
        return std::nullopt;
    }
    std::vector<std::string> result;
    for (size_t position = 0; position < split->size(); ++position) {
        const std::string& argument = (*split)[position];
        // Codes that stand for a whole list of arguments.
        if (argument == "%F" || argument == "%U") {
            // Only an argument that is nothing but the code can grow into several, or into none
            // without URLs. “--files=%F” does not match here and ends in the unknown-code error
            // below.
            for (const URL& url : urls)
                result.push_back(argument == "%F" ? localPath(url) : url.absoluteString());
            continue;
        }
        if (argument == "%i") {
            // Gives two arguments or none: with Icon=disk the program gets “--icon” and “disk”.
            if (const auto icon = value("Icon"); icon && !icon->empty()) {
                result.push_back("--icon");
                result.push_back(*icon);
            }
            continue;
        }
        // Without URLs the argument goes away whole, so the program does not get an empty string
        // as a file name. “--file=%f” is not caught here and becomes “--file=”.
        if ((argument == "%f" || argument == "%u") && urls.empty())
            continue;
        std::string expanded;
        bool dropped = false;
        for (size_t index = 0; index < argument.size(); ++index) {
            if (argument[index] != '%' || index + 1 == argument.size()) {
                expanded.push_back(argument[index]);
                continue;
            }
            // Expansions are appended and not scanned again, so a % inside a path or name stays as
            // it is. For %f and %u only the first URL is used.
            switch (const char code = argument[++index]) {
            case '%':
                expanded.push_back('%');
                break;
            case 'f':
                expanded += urls.empty() ? std::string() : localPath(urls.front());
                break;
            case 'u':
                expanded += urls.empty() ? std::string() : urls.front().absoluteString();
                break;
            case 'c':
                expanded += value("Name").value_or("");
                break;
            case 'k':
                expanded += path.string();
                break;
            case 'd':
            case 'D':
            case 'n':
            case 'N':
            case 'v':
            case 'm':
                dropped = true;
                break;
            default:
                fail(error, path, std::string("its Exec line has the unknown field code %") + code);
                return std::nullopt;
            }
        }
        // An argument made only of dropped codes disappears, while “-x%m” stays as “-x”. A quoted
        // "" has no dropped code, so it is kept as an empty argument.
        if (dropped && expanded.empty())
            continue;
        // The first argument is the program. It can come out empty, for example from “%c” in an
        // entry without a Name, and then there is nothing to start.
        if (position == 0 && expanded.empty()) {
            fail(error, path, "it names no program");
            return std::nullopt;
        }
        result.push_back(std::move(expanded));
    }
    return result;
}

} // namespace kl
