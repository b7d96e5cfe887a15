#pragma once

#include "Platform/Services/Preferences/UserUtilities.h"

#include <filesystem>
#include <functional>

namespace kl {

// Machine preferences as files of the world: prefs/DOMAIN.plist, each replaced atomically under
// prefs/.lock, so that the pane and the daemon never lose each other's changes. A damaged file is never
// overwritten: writes to that domain fail with PreferencesErrorCode::Corrupt.
//
// A file's parsed contents are kept, process-wide, with the file's identity (device, inode, size, times):
// files are only ever replaced by a rename, so another process's write is a new identity and is read again;
// a write of this process keeps what it wrote.
//
// Injected faults (service "Preferences", the error an errno value): "set" fails the next setter, "save"
// the next setMachinePreferencesForDomain.
class WorldUserUtilities final : public UserUtilities {
public:
    // A null world means the current world of the process, looked up at each call.
    explicit WorldUserUtilities(std::shared_ptr<world::World> world = nullptr);

    bool setMachineString(std::string_view value, std::string_view key, std::string_view domain,
                          Error* error = nullptr) override;
    bool setMachineDictionary(const Dictionary& value, std::string_view key, std::string_view domain,
                              Error* error = nullptr) override;
    bool setMachineArray(const Array& value, std::string_view key, std::string_view domain,
                         Error* error = nullptr) override;
    bool setMachineBOOLValue(bool value, std::string_view key, std::string_view domain,
                             Error* error = nullptr) override;
    bool setMachineIntValue(int64_t value, std::string_view key, std::string_view domain,
                            Error* error = nullptr) override;
    bool setMachineData(const Value& value, std::string_view key, std::string_view domain,
                        Error* error = nullptr) override;
    bool setMachinePreferencesForDomain(std::string_view domain, Error* error = nullptr) override;
    std::optional<Dictionary> machinePreferencesForDomain(std::string_view domain,
                                                          Error* error = nullptr) const override;
    std::shared_ptr<const Dictionary>
    sharedMachinePreferencesForDomain(std::string_view domain, Error* error = nullptr) const override;

    // Where a domain's file is; nullopt for a domain that is no plain file name.
    static std::optional<std::filesystem::path> pathForDomain(const std::filesystem::path& prefsDirectory,
                                                              std::string_view domain);
    // The domain a file in the folder stands for; nullopt for temporaries, the lock and other files.
    static std::optional<std::string> domainForFileName(std::string_view fileName);

private:
    std::shared_ptr<world::World> world(Error* error) const;
    // The domain's file, checked; nullopt with the error.
    std::optional<std::filesystem::path> domainPath(std::string_view domain, Error* error) const;
    // Reads, changes and rewrites the domain's file under the lock.
    bool update(std::string_view domain, std::string_view operation,
                const std::function<bool(Dictionary&, Error*)>& change, Error* error);

    std::shared_ptr<world::World> _world;
};

// This process's writes of preference files, for watchers of the files: a file this process renamed into
// place is readable from what it kept the moment the rename is done, so a watcher woken by one need not
// wait for a quiet moment to know that the burst is over.
class PreferenceWrites {
public:
    // Counts each write twice: when its file is in place, and when the write returns (either way).
    static uint64_t settled();
    // An eventfd that each count signals, until it is removed.
    static void addWaker(int eventDescriptor);
    static void removeWaker(int eventDescriptor);
};

} // namespace kl
