// The machine preferences of the backup configuration as a property list anyone with write access to the
// domain's file may have left: every reader of the configuration copes with it, and each destination that
// reads as a record reads the same from its own stored form.
#include "FuzzSupport.h"
#include "Platform/Foundation/PropertyList.h"
#include "Platform/Keelson/BackupDestination.h"
#include "Platform/Keelson/KLConfiguration.h"
#include "Platform/Services/Preferences/UserUtilities.h"

#include <cstdint>
#include <memory>
#include <span>

namespace {

// The domain's contents, given; writes are refused (a reader must not need them).
class GivenPreferences final : public kl::UserUtilities {
public:
    explicit GivenPreferences(kl::Dictionary domain)
        : _domain(std::move(domain)) {}

    bool setMachineString(std::string_view, std::string_view, std::string_view, kl::Error*) override {
        return false;
    }
    bool setMachineDictionary(const kl::Dictionary&, std::string_view, std::string_view,
                              kl::Error*) override {
        return false;
    }
    bool setMachineArray(const kl::Array&, std::string_view, std::string_view, kl::Error*) override {
        return false;
    }
    bool setMachineBOOLValue(bool, std::string_view, std::string_view, kl::Error*) override { return false; }
    bool setMachineIntValue(int64_t, std::string_view, std::string_view, kl::Error*) override {
        return false;
    }
    bool setMachineData(const kl::Value&, std::string_view, std::string_view, kl::Error*) override {
        return false;
    }
    bool setMachinePreferencesForDomain(std::string_view, kl::Error*) override { return false; }
    std::optional<kl::Dictionary> machinePreferencesForDomain(std::string_view, kl::Error*) const override {
        return _domain;
    }

private:
    kl::Dictionary _domain;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    kl::Error error;
    const auto value = kl::PropertyList::read(std::span(bytes, size), &error);
    if (!value || !value->dictionary())
        return 0;
    // Readers that need the world (restrictions, the disks) are the world's records' business.
    const kl::KLConfiguration configuration(std::make_shared<GivenPreferences>(*value->dictionary()));
    (void)configuration.automaticBackupsInterval();
    (void)configuration.backUpOnBattery();
    (void)configuration.backupDestinations();
    (void)configuration.includedVolumeUUIDs();
    (void)configuration.backupQoS();
    (void)configuration.menuExtraEnabled();
    (void)configuration.localizedDiskImageVolumeName();
    (void)configuration.excludedPaths();
    (void)configuration.enablePerDestinationExclusions();
    (void)configuration.isHelperActivitySuspended();
    for (const auto& destination : configuration.destinations()) {
        (void)destination.description();
        (void)destination.networkURL();
        (void)destination.quotaBytes();
        (void)configuration.excludedPaths(destination.destinationID());
        const auto found = configuration.destination(destination.destinationID());
        KL_FUZZ_CHECK(found.has_value());
        const auto again = kl::BackupDestination::fromDictionary(destination.dictionary(), &error);
        KL_FUZZ_CHECK(again && *again == destination &&
                      again->destinationID() == destination.destinationID() &&
                      again->kind() == destination.kind());
    }
    return 0;
}
