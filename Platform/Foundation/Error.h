#pragma once

#include "Platform/Foundation/Value.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kl {

// User-info keys that the framework reads. Character arrays, so that they make dictionary keys as they stand.
inline constexpr char kLocalizedDescriptionKey[] = "KLLocalizedDescription";               // string
inline constexpr char kLocalizedRecoverySuggestionKey[] = "KLLocalizedRecoverySuggestion"; // string
inline constexpr char kLocalizedRecoveryOptionsKey[] = "KLLocalizedRecoveryOptions";       // array of strings
inline constexpr char kUnderlyingErrorKey[] = "KLUnderlyingError";                         // error
inline constexpr char kDebugDescriptionKey[] = "KLDebugDescription"; // string for logs, not users

// The foundation layer's own errors.
inline constexpr char kFoundationErrorDomain[] = "KLFoundationErrorDomain";
enum class FoundationErrorCode : int64_t {
    Cancelled = 1,                 // a flow or task was cancelled (cancellationError())
    UnexpectedException = 2,       // an exception that carried no Error
    PropertyListCorrupt = 3,       // bytes that are no property list
    PropertyListLimitExceeded = 4, // a property list beyond the size, depth or object limits
    PropertyListUnwritable = 5,    // a value that has no property-list form
};

// An error: a domain naming its origin, an integer code and a user info with the keys above and any others.
class Error {
public:
    Error() = default; // empty domain, code 0: the blank that out-parameters start from
    Error(std::string domain, int64_t code, Dictionary userInfo = {});
    template <class Code>
    requires std::is_enum_v<Code> Error(std::string domain, Code code, Dictionary userInfo = {})
        : Error(std::move(domain), static_cast<int64_t>(code), std::move(userInfo)) {}

    const std::string& domain() const { return _domain; }
    int64_t code() const { return _code; }
    const Dictionary& userInfo() const { return _userInfo; }
    bool is(std::string_view domain, int64_t code) const { return _domain == domain && _code == code; }
    template <class Code>
    requires std::is_enum_v<Code>
    bool is(std::string_view domain, Code code) const { return is(domain, static_cast<int64_t>(code)); }

    // The user info's description, else the text the domain provides for the code, else
    // "The operation couldn’t be completed. (DOMAIN error CODE.)".
    std::string localizedDescription() const;
    std::optional<std::string> localizedRecoverySuggestion() const;
    std::vector<std::string> localizedRecoveryOptions() const; // the strings of the array; empty when none
    const Error* underlyingError() const;

    bool operator==(const Error& other) const = default;

    // The log form: domain, code and user info, with "Password" entries at any depth as "********".
    std::string description() const;

    // Texts for a domain's codes, used when an error's user info has no description. A service registers its
    // domain once; registering again replaces, an empty function removes. Safe from any thread.
    using DescriptionProvider = std::function<std::optional<std::string>(int64_t code)>;
    static void registerDescriptionProvider(std::string domain, DescriptionProvider provider);

private:
    std::string _domain;
    int64_t _code = 0;
    Dictionary _userInfo;
};

// The exception that failures in coroutines throw.
class ErrorException : public std::exception {
public:
    explicit ErrorException(Error error);
    const Error& error() const noexcept { return _error; }
    const char* what() const noexcept override { return _what.c_str(); } // the error's description

private:
    Error _error;
    std::string _what;
};

[[noreturn]] void throwError(Error error);

// The error of a cancelled flow: kFoundationErrorDomain, FoundationErrorCode::Cancelled.
Error cancellationError();
bool isCancellation(const Error& error);

// The error an exception stands for: an ErrorException's error; the cancellation error for a
// CancellationError; otherwise an UnexpectedException error whose debug description is what() (when there is
// one).
Error errorFromException(std::exception_ptr exception);
Error currentExceptionError(); // errorFromException(std::current_exception()), inside a catch block

} // namespace kl
