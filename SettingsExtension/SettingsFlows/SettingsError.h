#pragma once

#include "Platform/Foundation/Error.h"

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace kl::Settings {

// The flows' own failures. They carry no domain, code or user info of their own: as a kl::Error they are
// of the domain kErrorDomain with the case's number as code (see bridged()).
struct VolumeViewModelNotFound {
    bool retry = false;              // whether trying again later may succeed; not printed
    std::string description() const; // "volume view model not found"
    bool operator==(const VolumeViewModelNotFound&) const = default;
};

struct DestinationViewModelNotFound {
    bool retry = false;
    std::string description() const; // "destination view model not found"
    bool operator==(const DestinationViewModelNotFound&) const = default;
};

struct ConfigurationInfoNotFound {
    std::string description() const; // "configuration info not found"
    bool operator==(const ConfigurationInfoNotFound&) const = default;
};

inline constexpr char kErrorDomain[] = "SettingsExtension.Settings.Error";

class Error {
public:
    using Payload =
        std::variant<VolumeViewModelNotFound, DestinationViewModelNotFound, ConfigurationInfoNotFound>;

    template <class Case>
    requires std::is_constructible_v<Payload, Case&&> Error(Case&& payload)
        : _payload(std::forward<Case>(payload)) {}

    static Error volumeViewModelNotFound(bool retry) { return VolumeViewModelNotFound{retry}; }
    static Error destinationViewModelNotFound(bool retry) { return DestinationViewModelNotFound{retry}; }
    static Error configurationInfoNotFound() { return ConfigurationInfoNotFound{}; }

    const Payload& payload() const { return _payload; }
    std::size_t index() const { return _payload.index(); }
    template <class Case>
    const Case* as() const {
        return std::get_if<Case>(&_payload);
    }
    // The retry flag of the cases that have one; false for the others.
    bool retry() const;

    std::string description() const;
    // The error object: kErrorDomain, code = the case's number, empty user info.
    kl::Error bridged() const;

    // Throws the exception that carries this error through coroutines (ErrorException, so every catcher of
    // framework failures sees the bridged error).
    [[noreturn]] void raise() const;
    // The flow error an exception carries, if it is one.
    static std::optional<Error> from(const std::exception_ptr& exception);

    bool operator==(const Error& other) const = default;

private:
    Payload _payload;
};

// The exception of a failed flow step: its error() is the bridged error, what() the printable form.
class ErrorException : public kl::ErrorException {
public:
    explicit ErrorException(Settings::Error error);
    const Settings::Error& settingsError() const noexcept { return _settingsError; }
    const char* what() const noexcept override { return _printable.c_str(); }

private:
    Settings::Error _settingsError;
    std::string _printable;
};

} // namespace kl::Settings
