#pragma once

#include "Platform/Keelson/KLConfiguration.h"

namespace kl {

// The pane's configuration: every value and the final save go through the administrative preference
// service's typed machine setters, picked by the value's kind.
class AdminConfiguration final : public KLConfiguration {
public:
    AdminConfiguration();
    explicit AdminConfiguration(std::shared_ptr<UserUtilities> service,
                                std::shared_ptr<world::World> world = nullptr);

    // String, dictionary and array to their setters; a Boolean (its own kind, never an integer 0 or 1) to
    // the BOOL setter; any other number to the int setter, a real truncated toward zero; anything else, and
    // none, to the data setter unchanged. A number with no 64-bit signed integer value (NaN, out of range)
    // is not written: its failure is recorded instead of storing a wrapped or undefined number.
    void setRawValue(const Value& value, std::string_view key) override;
    // Writes the domain out, posts the change notification, and returns false with the service's error
    // when that write, or any write since the last save, failed.
    bool save(Error* error = nullptr) override;
};

} // namespace kl
