#pragma once

#include "Platform/Keelson/VolumeViewModel.h"
#include "Platform/UI/Window.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace kl::Settings {

// What a performer answers a flow action with. The printable forms are the debugging forms a log shows:
// a password never appears in them.

struct ChoseDestinationOptions {
    std::optional<int64_t> quota; // bytes; none: no limit
    std::optional<std::string> password;
    std::optional<std::string> hint;
    std::string description() const; // "Chose Destination Options"
    bool operator==(const ChoseDestinationOptions&) const = default;
};

struct ChoseVolumeToSetUp {
    VolumeViewModel volume;
    std::string description() const; // "Chose Volume to Set Up " + the volume's own printable form
    bool operator==(const ChoseVolumeToSetUp&) const = default;
};

struct FirstButton {
    std::string description() const; // "First Button Return"
    bool operator==(const FirstButton&) const = default;
};

struct SecondButton {
    std::string description() const; // "Second Button Return"
    bool operator==(const SecondButton&) const = default;
};

class FlowResponse {
public:
    using Payload = std::variant<ChoseDestinationOptions, ChoseVolumeToSetUp, FirstButton, SecondButton>;

    template <class Case>
    requires std::is_constructible_v<Payload, Case&&> FlowResponse(Case&& payload)
        : _payload(std::forward<Case>(payload)) {}

    static FlowResponse choseDestinationOptions(std::optional<int64_t> quota,
                                                std::optional<std::string> password,
                                                std::optional<std::string> hint);
    static FlowResponse choseVolumeToSetUp(VolumeViewModel volume);
    static FlowResponse firstButton();
    static FlowResponse secondButton();

    // An alert's answer: the first button (1000) or the second (1001); any other result is no response.
    static std::optional<FlowResponse> fromModalResponse(ui::ModalResponse modalResponse);

    const Payload& payload() const { return _payload; }
    std::size_t index() const { return _payload.index(); }
    template <class Case>
    const Case* as() const {
        return std::get_if<Case>(&_payload);
    }
    template <class Case>
    bool is() const {
        return std::holds_alternative<Case>(_payload);
    }

    std::string description() const;
    bool operator==(const FlowResponse&) const = default;

private:
    Payload _payload;
};

} // namespace kl::Settings
