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
class MachineDisks {
public:
    // The service for this test program, started on first use; null with the reason (for GTEST_SKIP) when
    // the machine cannot run it: not root, no loop devices, udisks2 missing, or a daemon that did not come
    // up.
    static MachineDisks* shared(std::string* problem);

    ~MachineDisks();
    MachineDisks(const MachineDisks&) = delete;
    MachineDisks& operator=(const MachineDisks&) = delete;

    const std::string& busAddress() const { return _address; }
    const std::filesystem::path& folder() const { return _folder; }

private:
    MachineDisks() = default;
    void stop();

    std::filesystem::path _folder;
    std::string _address;
    pid_t _bus = -1;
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

// Runs a program with the given environment added; its exit status, or -1 when it could not run. Output
// goes to `output` when given.
int runProgram(const std::vector<std::string>& arguments, std::string* output = nullptr);

} // namespace kl::test
