#pragma once

#include "Platform/Foundation/Value.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace kl::world {
class World;
}

namespace kl {

// The machine-preference service: machine-wide settings, one property list per domain. The typed setters
// are separate operations (not one generic one) because callers pick them by the value's kind and tests
// check which was picked.
//
// Every setter writes through at once; a failure returns false with an error (callers that cannot act on
// it ignore both). Setting a null value with setMachineData removes the key. setMachinePreferencesForDomain
// writes the domain's file again as it stands (creating it when missing), which tells every watcher of the
// domain to read it again.
class UserUtilities {
public:
    virtual ~UserUtilities() = default;

    virtual bool setMachineString(std::string_view value, std::string_view key, std::string_view domain,
                                  Error* error = nullptr) = 0;
    virtual bool setMachineDictionary(const Dictionary& value, std::string_view key, std::string_view domain,
                                      Error* error = nullptr) = 0;
    virtual bool setMachineArray(const Array& value, std::string_view key, std::string_view domain,
                                 Error* error = nullptr) = 0;
    virtual bool setMachineBOOLValue(bool value, std::string_view key, std::string_view domain,
                                     Error* error = nullptr) = 0;
    virtual bool setMachineIntValue(int64_t value, std::string_view key, std::string_view domain,
                                    Error* error = nullptr) = 0;
    // Any value as it is (a date, data, …); null removes the key.
    virtual bool setMachineData(const Value& value, std::string_view key, std::string_view domain,
                                Error* error = nullptr) = 0;
    virtual bool setMachinePreferencesForDomain(std::string_view domain, Error* error = nullptr) = 0;

    // The domain's preferences (empty when it has none yet); nullopt with an error for a damaged file.
    virtual std::optional<Dictionary> machinePreferencesForDomain(std::string_view domain,
                                                                  Error* error = nullptr) const = 0;
    // The same, shared: a back end that keeps what it read hands out the one copy (nullptr with an error for
    // a damaged file). The default copies machinePreferencesForDomain.
    virtual std::shared_ptr<const Dictionary> sharedMachinePreferencesForDomain(std::string_view domain,
                                                                                Error* error = nullptr) const;
    // One value; null when absent.
    std::optional<Value> machineValue(std::string_view key, std::string_view domain,
                                      Error* error = nullptr) const;

    // The service of this process: the one installed, else the current world's files.
    static std::shared_ptr<UserUtilities> shared();
    // Installs another back end (a privileged one for a system world; tests); nullptr restores the world's.
    static void setShared(std::shared_ptr<UserUtilities> service);
};

} // namespace kl
