/*
 * Builds the answers a performer gives to a flow action and turns them into log text. Each factory
 * returns a case struct that the converting constructor template moves into the variant.
 * description() then visits whichever case is held, so a case added to the variant must have its
 * own description() to compile.
 */
#include "SettingsExtension/SettingsFlows/FlowResponse.h"

namespace kl::Settings {

std::string ChoseDestinationOptions::description() const {
    return "Chose Destination Options";
}

std::string ChoseVolumeToSetUp::description() const {
    return "Chose Volume to Set Up " + volume.description();
}

std::string FirstButton::description() const {
    return "First Button Return";
}

std::string SecondButton::description() const {
    return "Second Button Return";
}

FlowResponse FlowResponse::choseDestinationOptions(std::optional<int64_t> quota,
                                                   std::optional<std::string> password,
                                                   std::optional<std::string> hint) {
    // Password and hint have the same type, so the order here must follow the struct's members:
    // swapped arguments would still compile.
    return ChoseDestinationOptions{quota, std::move(password), std::move(hint)};
}

FlowResponse FlowResponse::choseVolumeToSetUp(VolumeViewModel volume) {
    return ChoseVolumeToSetUp{std::move(volume)};
}

FlowResponse FlowResponse::firstButton() {
    return FirstButton{};
}

FlowResponse FlowResponse::secondButton() {
    return SecondButton{};
}

std::optional<FlowResponse> FlowResponse::fromModalResponse(ui::ModalResponse modalResponse) {
    switch (modalResponse) {
    case ui::kAlertFirstButtonReturn:
        return firstButton();
    case ui::kAlertSecondButtonReturn:
        return secondButton();
    // Callers have to test the optional, since a third button's result also ends here.
    default:
        return std::nullopt;
    }
}

std::string FlowResponse::description() const {
    return std::visit([](const auto& payload) { return payload.description(); }, _payload);
}

} // namespace kl::Settings
