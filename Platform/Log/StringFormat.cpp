/*
 * Formats text from a printf-like pattern and a list of typed arguments, with '%@' accepting any
 * kind. formatString parses each conversion itself, checks it against the argument's kind, and
 * only then lets snprintf render numbers from a rebuilt specification. Misuse never aborts the
 * message: it is logged and the conversion's own text is copied to the output.
 */
#include "Platform/Log/StringFormat.h"

#include "Platform/Log/KLLog.h"

#include <cstdio>
#include <string>

namespace kl {

namespace {

// Logged through KLLog with a plain message: a formatting error must not format again.
void reportMisuse(std::string_view problem, std::string_view conversion, std::string_view format) {
    std::string message = "String format error: ";
    message += problem;
    message += " for \"";
    message += conversion;
    message += "\" in \"";
    message += format;
    message += "\"";
    KLLog::error("StringFormat", message);
}

// The value goes through C varargs, so its type must match the specification exactly. A first try
// uses the stack buffer, which fits up to 127 characters plus the terminator; a longer result is
// printed again into a string of the reported length.
template <class Value>
std::string printfOne(const std::string& spec, Value value) {
    char small[128];
    const int length = std::snprintf(small, sizeof small, spec.c_str(), value);
    if (length < 0)
        return {};
    if (static_cast<size_t>(length) < sizeof small)
        return std::string(small, static_cast<size_t>(length));
    std::string large(static_cast<size_t>(length) + 1, '\0');
    std::snprintf(large.data(), large.size(), spec.c_str(), value);
    // Removes the extra byte that held snprintf's terminator.
    large.resize(static_cast<size_t>(length));
    return large;
}

// Pads with spaces by byte count, on the right when '-' is among the flags. "ab" with width 5
// becomes "   ab", or "ab   " with '-'; text that is already wide enough is never cut.
std::string padded(std::string text, std::string_view flags, int width) {
    if (width <= 0 || text.size() >= static_cast<size_t>(width))
        return text;
    const std::string fill(static_cast<size_t>(width) - text.size(), ' ');
    return flags.find('-') != std::string_view::npos ? text + fill : fill + text;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

// Gives the default text for each kind, used by '%@' for all of them and by '%s' for strings and
// null.
std::string FormatArgument::describe() const {
    switch (_kind) {
    case Kind::Signed:
        return std::to_string(_signed);
    case Kind::Unsigned:
        return std::to_string(_unsigned);
    case Kind::Real:
        return printfOne("%g", _real);
    case Kind::String:
        return std::string(_string);
    case Kind::Object:
        return _describe(_object);
    case Kind::Null:
        return "(null)";
    }
    return {};
}

std::string formatString(std::string_view format, std::span<const FormatArgument> arguments) {
    std::string result;
    result.reserve(format.size() + 16 * arguments.size());
    size_t nextArgument = 0;
    size_t i = 0;
    while (i < format.size()) {
        const char c = format[i];
        if (c != '%') {
            result += c;
            ++i;
            continue;
        }
        const size_t start = i++;
        if (i < format.size() && format[i] == '%') {
            result += '%';
            ++i;
            continue;
        }
        // %[position$][flags][width][.precision][length]conversion
        std::optional<size_t> position;
        // Digits may be a position or a width, and only a following '$' tells which. A separate
        // cursor looks ahead, so i stays put for "%12d" and moves past the '$' for "%2$d".
        size_t scan = i;
        while (scan < format.size() && isDigit(format[scan]))
            ++scan;
        if (scan > i && scan < format.size() && format[scan] == '$') {
            position = std::stoul(std::string(format.substr(i, scan - i)));
            i = scan + 1;
        }
        // Flags are read before the width, so in "%05d" the 0 is a flag and 5 the width.
        const size_t flagsStart = i;
        while (i < format.size() && std::string_view("-+ #0'").find(format[i]) != std::string_view::npos)
            ++i;
        const std::string flags(format.substr(flagsStart, i - flagsStart));
        int width = 0;
        while (i < format.size() && isDigit(format[i]))
            width = width * 10 + (format[i++] - '0');
        std::optional<int> precision;
        if (i < format.size() && format[i] == '.') {
            ++i;
            int value = 0;
            while (i < format.size() && isDigit(format[i]))
                value = value * 10 + (format[i++] - '0');
            // A dot without digits means precision 0, as in printf.
            precision = value;
        }
        // Length modifiers are skipped because the argument already knows its type; integers get
        // "ll" further down.
        while (i < format.size() && std::string_view("hlqzjtL").find(format[i]) != std::string_view::npos)
            ++i;
        // The pattern ended inside a conversion, as in "50%", so the rest is output as it stands.
        if (i >= format.size()) {
            reportMisuse("incomplete conversion", format.substr(start), format);
            result += format.substr(start);
            break;
        }
        const char conversion = format[i++];
        const std::string_view conversionText = format.substr(start, i - start);

        // Positions count from 1, and position 0 is sent out of range to be reported as missing.
        // Explicit positions don't advance the running index: in "%2$s %s" the second conversion
        // takes the first argument.
        const size_t index = position ? (*position == 0 ? arguments.size() : *position - 1) : nextArgument++;
        if (index >= arguments.size()) {
            reportMisuse("missing argument", conversionText, format);
            result += conversionText;
            continue;
        }
        const FormatArgument& argument = arguments[index];
        using Kind = FormatArgument::Kind;
        const Kind kind = argument.kind();
        // Rebuilds the specification without position and length: "%1$-8.3lf" yields "%-8.3", to
        // which the branches add their conversion.
        std::string spec = "%" + flags + (width > 0 ? std::to_string(width) : std::string()) +
                           (precision ? "." + std::to_string(*precision) : std::string());
        bool accepted = true;
        switch (conversion) {
        case '@':
            // Precision has no effect on '%@'; only flags and width are applied.
            result += padded(argument.describe(), flags, width);
            break;
        case 's':
            if (kind == Kind::String || kind == Kind::Null) {
                std::string text = argument.describe();
                // Precision caps the text in bytes, so "%.3s" turns "volume" into "vol".
                if (precision && text.size() > static_cast<size_t>(*precision))
                    text.resize(static_cast<size_t>(*precision));
                result += padded(std::move(text), flags, width);
            } else {
                accepted = false;
            }
            break;
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o':
        case 'c':
            if (kind == Kind::Signed || kind == Kind::Unsigned) {
                const bool asSigned = conversion == 'd' || conversion == 'i';
                if (conversion == 'c') {
                    result += printfOne(spec + "c",
                                        static_cast<int>(argument.signedValue() | argument.unsignedValue()));
                } else if (asSigned) {
                    // Both kinds are widened to the exact type "ll" expects, whatever their
                    // signedness.
                    const long long value = kind == Kind::Signed
                                                ? static_cast<long long>(argument.signedValue())
                                                : static_cast<long long>(argument.unsignedValue());
                    result += printfOne(spec + "ll" + conversion, value);
                } else {
                    // A negative signed value wraps to its unsigned equivalent, so -1 under '%x'
                    // prints as all f digits.
                    const unsigned long long value =
                        kind == Kind::Unsigned ? static_cast<unsigned long long>(argument.unsignedValue())
                                               : static_cast<unsigned long long>(argument.signedValue());
                    result += printfOne(spec + "ll" + conversion, value);
                }
            } else {
                accepted = false;
            }
            break;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
            if (kind == Kind::Real)
                result += printfOne(spec + conversion, argument.realValue());
            else
                accepted = false;
            break;
        default:
            reportMisuse("unknown conversion", conversionText, format);
            result += conversionText;
            // Continues the outer loop, skipping the check below because the text has already been
            // reported and copied.
            continue;
        }
        // The mismatched argument still counts as used, so later conversions keep their own
        // arguments.
        if (!accepted) {
            reportMisuse("argument of the wrong type", conversionText, format);
            result += conversionText;
        }
    }
    return result;
}

} // namespace kl
