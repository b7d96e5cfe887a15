/*
 * Turns error values into user texts and log lines, and converts between them and C++ exceptions.
 * A localized description is taken from the user info, then from the provider registered for the
 * domain, then from the built-in texts, and is last composed from domain and code. throwError
 * wraps an error for throwing, and errorFromException recovers one from a caught exception. The
 * provider table is shared by the whole process and guarded by a reader-writer lock.
 */
#include "Platform/Foundation/Error.h"

#include "Platform/Foundation/ErrorAdditions.h"
#include "Platform/Foundation/Localization.h"
#include "Platform/Log/StringFormat.h"
#include "Platform/Runtime/CancellationError.h"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace kl {

namespace {

struct Registry {
    std::shared_mutex mutex;
    // The transparent comparison lets find take a string_view without building a string.
    std::map<std::string, Error::DescriptionProvider, std::less<>> providers;
};

Registry& registry() {
    static Registry* instance = new Registry; // never destroyed: errors may be described during exit
    return *instance;
}

std::optional<std::string> registeredDescription(std::string_view domain, int64_t code) {
    Error::DescriptionProvider provider;
    {
        auto& shared = registry();
        std::shared_lock lock(shared.mutex);
        const auto found = shared.providers.find(domain);
        if (found == shared.providers.end())
            return std::nullopt;
        // Copied, so that the provider stays usable if another thread replaces or removes the
        // entry once the lock is released.
        provider = found->second;
    }
    return provider(code); // outside the lock: a provider may make and describe errors itself
}

Error unexpectedException(std::optional<std::string> what) {
    Dictionary userInfo;
    if (what)
        userInfo.set(kDebugDescriptionKey, std::move(*what));
    return Error(kFoundationErrorDomain, FoundationErrorCode::UnexpectedException, std::move(userInfo));
}

} // namespace

Error::Error(std::string domain, int64_t code, Dictionary userInfo)
    : _domain(std::move(domain))
    , _code(code)
    , _userInfo(std::move(userInfo)) {}

std::string Error::localizedDescription() const {
    // An empty string here still counts as a description; the fallbacks run only when the value is
    // not a string.
    if (const std::string* text = _userInfo.value(kLocalizedDescriptionKey).string())
        return *text;
    // A provider may return nullopt for a code it does not know, and the search then goes on.
    if (auto text = registeredDescription(_domain, _code))
        return std::move(*text);
    if (auto text = detail::builtInErrorDescription(_domain, _code))
        return std::move(*text);
    return stringWithFormat(KLLocalizedString("The operation couldn’t be completed. (%@ error %ld.)",
                                              "Description of an error without a text of its own: its domain "
                                              "and code"),
                            _domain, _code);
}

std::optional<std::string> Error::localizedRecoverySuggestion() const {
    if (const std::string* text = _userInfo.value(kLocalizedRecoverySuggestionKey).string())
        return *text;
    return std::nullopt;
}

std::vector<std::string> Error::localizedRecoveryOptions() const {
    std::vector<std::string> options;
    // Entries that are not strings are skipped, so positions can shift: of "Retry", 5, "Cancel"
    // the result holds two options, with "Cancel" at index 1.
    if (const Array* array = _userInfo.value(kLocalizedRecoveryOptionsKey).array())
        for (const Value& option : *array)
            if (const std::string* text = option.string())
                options.push_back(*text);
    return options;
}

const Error* Error::underlyingError() const {
    return _userInfo.value(kUnderlyingErrorKey).error();
}

std::string Error::description() const {
    return "Error(" + _domain + ", " + std::to_string(_code) + ", " + _userInfo.description() + ")";
}

void Error::registerDescriptionProvider(std::string domain, DescriptionProvider provider) {
    auto& shared = registry();
    std::unique_lock lock(shared.mutex);
    if (provider)
        shared.providers.insert_or_assign(std::move(domain), std::move(provider));
    else
        shared.providers.erase(domain);
}

// The text is built from the member, as the parameter has been moved from by then; this relies on
// _error being declared before _what.
ErrorException::ErrorException(Error error)
    : _error(std::move(error))
    , _what(_error.description()) {}

void throwError(Error error) {
    throw ErrorException(std::move(error));
}

Error cancellationError() {
    return Error(kFoundationErrorDomain, FoundationErrorCode::Cancelled);
}

bool isCancellation(const Error& error) {
    return error.is(kFoundationErrorDomain, FoundationErrorCode::Cancelled);
}

Error errorFromException(std::exception_ptr exception) {
    if (!exception)
        return unexpectedException(std::nullopt);
    try {
        // ErrorException must be caught before std::exception, its base, or its domain, code and
        // user info would be lost.
        std::rethrow_exception(exception);
    } catch (const ErrorException& error) {
        return error.error();
    } catch (const CancellationError&) {
        return cancellationError();
    } catch (const std::exception& other) {
        return unexpectedException(std::string(other.what()));
    } catch (...) {
        return unexpectedException(std::nullopt);
    }
}

// With no exception in flight the pointer is null, which gives an UnexpectedException error
// without a debug description.
Error currentExceptionError() {
    return errorFromException(std::current_exception());
}

} // namespace kl
