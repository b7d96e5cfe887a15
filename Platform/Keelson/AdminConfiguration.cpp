/*
 * Writes configuration values to the machine-wide preferences through the preference service and
 * saves them. The raw setter picks a service call by the value's kind and returns nothing, so a
 * failure is recorded and surfaces at the next save. Saving writes the domain, posts the change
 * notifications and then reports a recorded failure ahead of its own.
 */
#include "Platform/Keelson/AdminConfiguration.h"

#include "Platform/Keelson/KLConfigurationError.h"
#include "Platform/Log/KLLogging.h"
#include "Platform/Services/Preferences/UserUtilities.h"

#include <cmath>
#include <limits>

namespace kl {

namespace {

// The integer the int setter gets; nullopt when the number has none.
std::optional<int64_t> integerValue(const Value& value) {
    // A real loses its fraction toward zero: 2.9 gives 2 and -2.9 gives -2.
    if (value.kind() == Value::Kind::Real) {
        const double real = *value.real();
        // 2^63 is exact as a double; anything at or above it (or NaN) has no int64 value.
        constexpr double limit = 9223372036854775808.0;
        // The range is checked before the cast, which is undefined for a double that does not fit.
        // The lower bound is allowed because -2^63 is itself an int64 value.
        if (!std::isfinite(real) || real >= limit || real < -limit)
            return std::nullopt;
        return static_cast<int64_t>(std::trunc(real));
    }
    // Absent for an unsigned value above 2^63 - 1.
    return value.int64();
}

} // namespace

AdminConfiguration::AdminConfiguration() = default;

AdminConfiguration::AdminConfiguration(std::shared_ptr<UserUtilities> service,
                                       std::shared_ptr<world::World> world)
    : KLConfiguration(std::move(service), std::move(world)) {}

void AdminConfiguration::setRawValue(const Value& value, std::string_view key) {
    auto service = preferenceService();
    Error error;
    bool written = false;
    switch (value.kind()) {
    case Value::Kind::String:
        written = service->setMachineString(*value.string(), key, KLDefaultsDomain, &error);
        break;
    case Value::Kind::Dictionary:
        written = service->setMachineDictionary(*value.dictionary(), key, KLDefaultsDomain, &error);
        break;
    case Value::Kind::Array:
        written = service->setMachineArray(*value.array(), key, KLDefaultsDomain, &error);
        break;
    case Value::Kind::Boolean:
        written = service->setMachineBOOLValue(*value.boolean(), key, KLDefaultsDomain, &error);
        break;
    case Value::Kind::Signed:
    case Value::Kind::Unsigned:
    case Value::Kind::Real:
        if (const auto integer = integerValue(value)) {
            written = service->setMachineIntValue(*integer, key, KLDefaultsDomain, &error);
        } else {
            // No service call is made here, so written stays false and this error is recorded
            // below like a failed write.
            error = invalidConfigurationValueError("no 64-bit integer value for " + std::string(key) + ": " +
                                                   value.description());
        }
        break;
    // Null, data, date, URL and error values arrive here and are passed on as the whole Value.
    default:
        written = service->setMachineData(value, key, KLDefaultsDomain, &error);
        break;
    }
    if (!written)
        recordWriteFailure(error);
}

bool AdminConfiguration::save(Error* error) {
    Error writeError;
    const bool written = preferenceService()->setMachinePreferencesForDomain(kBackupPrefsPlist, &writeError);
    // Posted before either result is examined, so observers are told even when the save reports
    // failure.
    postConfigurationChangedNotifications();
    // An earlier setter failure makes the save fail even if this write succeeded, since a value
    // the caller set did not get through.
    if (auto earlier = takeWriteFailure()) {
        if (error)
            *error = std::move(*earlier);
        return false;
    }
    if (!written) {
        KL_LOG_MESSAGE(1, "AdminConfiguration", "Failed to save the machine preferences: %@",
                       writeError.description());
        if (error)
            *error = std::move(writeError);
        return false;
    }
    return true;
}

} // namespace kl
