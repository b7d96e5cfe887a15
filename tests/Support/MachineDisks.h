#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kl::test {

// udisks2 for tests, on a system bus of its own: dbus-daemon with a configuration that lets root own
// org.freedesktop.UDisks2, udisksd on it, and systemd-udevd when none runs (udisksd learns of new devices
// through udev). While it runs, DBUS_SYSTEM_BUS_ADDRESS points at the private bus, so nothing a test does
// reaches the machine's own udisksd. Only what it started is stopped, when the program ends.
//
// With polkit (sharedWithPolkit), polkitd runs on that bus too, before udisksd, so that udisksd and pkcheck
// ask it; the bus then lets every user talk to udisks2 and polkit. polkitd sees actions and rules folders of
// the test's own (its private mount namespace has them bound over the fixed paths; the machine's files are
// untouched): the machine's actions plus Keelson's, and one rule that answers yes to root, yes or no (as the
// test sets it) to the test user for Keelson's action and udisks2's, and no to everything else.
class MachineDisks {
public:
    // The test user of the rule: nobody.
    static constexpr uid_t kTestUser = 65534;
    static constexpr gid_t kTestGroup = 65534;

    // The service for this test program, started on first use; null with the reason (for GTEST_SKIP) when
    // the machine cannot run it: not root, no loop devices, udisks2 missing, or a daemon that did not come
    // up.
    static MachineDisks* shared(std::string* problem);
    // The same with polkitd on the bus, the test user allowed. A test program uses one kind: asking for the
    // other one afterwards fails with the reason.
    static MachineDisks* sharedWithPolkit(std::string* problem);

    ~MachineDisks();
    MachineDisks(const MachineDisks&) = delete;
    MachineDisks& operator=(const MachineDisks&) = delete;

    const std::string& busAddress() const { return _address; }
    const std::filesystem::path& folder() const { return _folder; }
    bool hasPolkit() const { return _polkit > 0; }

    // Whether polkit's rule lets the test user do Keelson's action and udisks2's; waits until polkitd has
    // taken the new rule (it reloads its rules when the folder changes). False with the reason when the
    // rule cannot be written or polkitd does not answer so in time.
    bool setTestUserAllowed(bool allowed, std::string* problem = nullptr);

private:
    MachineDisks() = default;
    static MachineDisks* start(bool polkit, std::string* problem);
    bool startPolkit(std::string* problem);
    bool writeRule(bool allowed);
    void stop();

    std::filesystem::path _folder;
    std::string _address;
    pid_t _bus = -1;
    pid_t _polkit = -1;
    pid_t _udisks = -1;
    int _udevLock = -1;
    std::optional<std::string> _previousAddress;
};

// A sparse image file attached as a loop device through udisksctl loop-setup; detached (its file systems
// unmounted first) and removed when the object goes, also when the test failed.
class LoopDisk {
public:
    // Null with the reason when the image cannot be made or attached.
    static std::unique_ptr<LoopDisk> attach(MachineDisks& service, int64_t size, std::string* problem);
    ~LoopDisk();
    LoopDisk(const LoopDisk&) = delete;
    LoopDisk& operator=(const LoopDisk&) = delete;

    // "/dev/loop3"
    const std::string& device() const { return _device; }
    // "loop3"
    std::string name() const;
    const std::filesystem::path& image() const { return _image; }

    // Whether `device` ("/dev/loop3" or "loop3p1") is this disk or one of its partitions and the loop's
    // backing file is still our image: checked before anything destructive is done to it.
    bool owns(const std::string& device) const;

    // Runs a shell-free command (mkfs.ext4 and friends) on one of our devices only; false when the device
    // is not ours or the command fails.
    bool runOnOwnDevice(const std::vector<std::string>& command, const std::string& device) const;

    // Detaches now (unmounting what is mounted from it), as unplugging would; true when it is gone.
    bool detach();
    // Attaches the same image again after detach(), as plugging the disk back in would (the device name
    // may differ); false with the reason.
    bool reattach(std::string* problem = nullptr);

private:
    LoopDisk() = default;
    bool setUp(std::string* problem);

    std::filesystem::path _image;
    std::string _device;
    std::string _busAddress;
    bool _attached = false;
};

// What polkit answers for the process about the action (pkcheck --process PID,START,UID, its start time and
// user read from /proc): authorized or not; nullopt with the reason when pkcheck cannot answer.
std::optional<bool> polkitAuthorizes(pid_t process, const std::string& action,
                                     std::string* problem = nullptr);

// The command run as MachineDisks::kTestUser (setpriv, no supplementary groups).
std::vector<std::string> asTestUser(const std::vector<std::string>& command);

// Runs a program with the given environment added; its exit status, or -1 when it could not run. Output
// goes to `output` when given.
int runProgram(const std::vector<std::string>& arguments, std::string* output = nullptr);

} // namespace kl::test
