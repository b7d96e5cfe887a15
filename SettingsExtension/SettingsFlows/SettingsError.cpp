/*
 * Describes, converts, throws and recovers the flows' own failures. raise() wraps an Error in an
 * ErrorException, which carries it through a task, and from() takes it out again at the catching
 * end.
 */
#include "SettingsExtension/SettingsFlows/SettingsError.h"

namespace kl::Settings {

std::string VolumeViewModelNotFound::description() const {
    return "volume view model not found";
}

std::string DestinationViewModelNotFound::description() const {
    return "destination view model not found";
}

std::string ConfigurationInfoNotFound::description() const {
    return "configuration info not found";
}

bool Error::retry() const {
    if (const auto* volume = as<VolumeViewModelNotFound>())
        return volume->retry;
    // as() gives null for a case that is not held, so at most one of the two tests succeeds.
    if (const auto* destination = as<DestinationViewModelNotFound>())
        return destination->retry;
    return false;
}

std::string Error::description() const {
    return std::visit([](const auto& payload) { return payload.description(); }, _payload);
}

kl::Error Error::bridged() const {
    // The code is the position in Payload: 0 volume, 1 destination, 2 configuration. Reordering
    // the variant changes the codes.
    return kl::Error(kErrorDomain, static_cast<int64_t>(_payload.index()));
}

void Error::raise() const {
    throw ErrorException(*this);
}

std::optional<Error> Error::from(const std::exception_ptr& exception) {
    if (!exception)
        return std::nullopt;
    try {
        std::rethrow_exception(exception);
    } catch (const ErrorException& settings) {
        return settings.settingsError();
    } catch (...) {
        // A framework error that is not a flow error lands here too.
        return std::nullopt;
    }
}

// The base must read the error before it is moved, and the text comes from the member because the
// parameter is then empty.
ErrorException::ErrorException(Settings::Error error)
    : kl::ErrorException(error.bridged())
    , _settingsError(std::move(error))
    , _printable(_settingsError.description()) {}

} // namespace kl::Settings
