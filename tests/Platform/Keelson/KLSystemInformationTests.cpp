#include "Platform/Keelson/KLFileSizeString.h"
#include "Platform/Keelson/KLSystemInformation.h"
#include "tests/Support/TestWorld.h"

#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Overwrites both fields on every call, so passing "" and nullopt takes an earlier setting back.
void setDescription(kl::world::World& world, std::string name,
                    std::optional<kl::world::BatteryState> battery) {
    world.updateDescription([&](kl::world::WorldDescription& description, kl::Error*) {
        description.computerName = name;
        description.battery = battery;
        return true;
    });
}

TEST(KLSystemInformation, TheComputerNameIsTheWorldsElseTheHostName) {
    kl::test::TestWorld world;
    setDescription(*world, "Alex’s Workstation", std::nullopt);
    EXPECT_EQ(kl::KLSystemInformation::computerName(), "Alex’s Workstation");

    // An empty name counts as unset, which makes the lookup fall through to the host name.
    setDescription(*world, "", std::nullopt);
    char host[256] = {};
    // One byte less than the zeroed buffer is offered, so byte 255 stays zero and the string is
    // terminated even if a long name is cut off.
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(kl::KLSystemInformation::computerName(), host);
    EXPECT_EQ(kl::KLSystemInformation::computerName(nullptr), host);
}

TEST(KLSystemInformation, AMachineIsNamedAndIdentifiedByTheSystem) {
    kl::test::TestWorld scratch;
    // A world's description left in the machine's state folder names nothing of the machine.
    const auto world = kl::world::World::create(scratch.root() / "state", kl::world::WorldDescription{});
    ASSERT_TRUE(world);
    ASSERT_TRUE(world->updateDescription([](kl::world::WorldDescription& description, kl::Error*) {
        description.computerName = "A Stale World";
        return true;
    }));
    const auto machine = kl::world::World::machine(
        {scratch.root() / "etc", scratch.root() / "state", scratch.root() / "sock", scratch.root() / "log"});
    ASSERT_TRUE(machine);
    const fs::path id = scratch.root() / "machine-id", info = scratch.root() / "machine-info";
    std::ofstream(id) << "0123456789abcdef0123456789abcdef\n";
    EXPECT_EQ(kl::KLSystemInformation::hostUUID(machine.get(), id), "01234567-89AB-CDEF-0123-456789ABCDEF");

    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(kl::KLSystemInformation::computerName(machine.get(), info), host) << "no machine-info";
    std::ofstream(info) << "CHASSIS=laptop\nPRETTY_HOSTNAME=\"Ana’s Laptop\"\n";
    EXPECT_EQ(kl::KLSystemInformation::computerName(machine.get(), info), "Ana’s Laptop");
    std::ofstream(info) << "PRETTY_HOSTNAME=\n";
    EXPECT_EQ(kl::KLSystemInformation::computerName(machine.get(), info), host);
}

TEST(KLSystemInformation, TheBatteryIsTheWorldsSettingElseWhatThePowerSupplyClassLists) {
    kl::test::TestWorld world;
    const fs::path supplies = world.root() / "power_supply";
    auto supply = [&](const char* name, const char* type, const char* scope) {
        kl::test::TestWorld::writeFile(supplies / name / "type", std::string(type) + "\n");
        // With a null scope no file is written at all; such a battery is expected to count as
        // internal.
        if (scope)
            kl::test::TestWorld::writeFile(supplies / name / "scope", std::string(scope) + "\n");
    };
    struct Row {
        const char* name;
        std::optional<kl::world::BatteryState> world;
        // Held as a function because the rows are built before the loop clears the folder; it
        // fills the folder only when its row's turn comes.
        std::function<void()> machine;
        bool expected;
    };
    const Row rows[] = {
        {"no power supply folder", std::nullopt, [] {}, false},
        {"a laptop battery", std::nullopt, [&] { supply("BAT0", "Battery", nullptr); }, true},
        {"only mains power", std::nullopt, [&] { supply("AC", "Mains", nullptr); }, false},
        {"a mouse's battery is no internal one", std::nullopt,
         [&] { supply("hidpp_battery_0", "Battery", "Device"); }, false},
        {"the world says a battery is there", kl::world::BatteryState{true, false}, [] {}, true},
        {"the world says none, whatever the machine has", kl::world::BatteryState{false, false},
         [&] { supply("BAT0", "Battery", "System"); }, false},
    };
    for (const Row& row : rows) {
        // Without this, BAT0 from the second row would still be there for the "only mains power"
        // row and turn its answer to true.
        fs::remove_all(supplies);
        row.machine();
        setDescription(*world, "", row.world);
        EXPECT_EQ(kl::KLSystemInformation::hasInternalBattery(world.shared().get(), supplies), row.expected)
            << row.name;
    }
}

TEST(KLSystemInformation, OnBatteryPowerIsTheWorldsSettingElseADischargingBatteryWithoutMains) {
    kl::test::TestWorld world;
    const fs::path supplies = world.root() / "power_supply";
    // Writes one attribute file per call, so a row can combine type, status, scope and online
    // freely.
    auto attribute = [&](const char* supply, const char* name, const char* value) {
        kl::test::TestWorld::writeFile(supplies / supply / name, std::string(value) + "\n");
    };
    struct Row {
        const char* name;
        std::optional<kl::world::BatteryState> world;
        std::function<void()> machine;
        bool expected;
    };
    // The second BatteryState flag decides here: {true, true} gives true and {true, false} gives
    // false, even with BAT0 discharging. Without a world setting, an online mains supply outweighs
    // a discharging battery, and a battery of scope Device is ignored.
    const Row rows[] = {
        {"no power supply folder", std::nullopt, [] {}, false},
        {"a discharging battery", std::nullopt,
         [&] {
             attribute("BAT0", "type", "Battery");
             attribute("BAT0", "status", "Discharging");
         },
         true},
        {"a discharging battery with mains online", std::nullopt,
         [&] {
             attribute("BAT0", "type", "Battery");
             attribute("BAT0", "status", "Discharging");
             attribute("AC", "type", "Mains");
             attribute("AC", "online", "1");
         },
         false},
        {"only a mouse's battery discharges", std::nullopt,
         [&] {
             attribute("hid", "type", "Battery");
             attribute("hid", "scope", "Device");
             attribute("hid", "status", "Discharging");
         },
         false},
        {"the world says on battery", kl::world::BatteryState{true, true}, [] {}, true},
        {"the world says on power, whatever the machine does", kl::world::BatteryState{true, false},
         [&] {
             attribute("BAT0", "type", "Battery");
             attribute("BAT0", "status", "Discharging");
         },
         false},
    };
    for (const Row& row : rows) {
        fs::remove_all(supplies);
        row.machine();
        setDescription(*world, "", row.world);
        EXPECT_EQ(kl::KLSystemInformation::isOnBatteryPower(world.shared().get(), supplies), row.expected)
            << row.name;
    }
}

TEST(KLFileSizeString, DecimalUnitsWithoutZeroPadding) {
    struct Row {
        uint64_t bytes;
        const char* expected;
    };
    // Units step by 1000: 1'500'000'000'000 / 10^12 gives "1.5 TB", while an even 2 drops its
    // decimals. 999'999'999'999 rounds up into the next unit instead of showing as 1000 GB. Zero
    // has a wording of its own.
    const Row rows[] = {
        {0, "Zero KB"},
        {532, "532 bytes"},
        {1'500'000'000'000, "1.5 TB"},
        {2'000'000'000'000, "2 TB"},
        {999'999'999'999, "1 TB"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(KLFileSizeString(row.bytes), row.expected) << row.bytes;
    // Beyond the signed range: a large size, never a negative one.
    const std::string huge = KLFileSizeString(std::numeric_limits<uint64_t>::max());
    // Read as a signed 64-bit number, this maximum would be -1.
    EXPECT_EQ(huge.find('-'), std::string::npos) << huge;
    EXPECT_NE(huge.find("PB"), std::string::npos) << huge;
}

} // namespace
