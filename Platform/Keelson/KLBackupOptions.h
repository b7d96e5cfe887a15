#pragma once

#include <cstdint>
#include <string>

namespace kl {

// How the daemon is to run a backup it is asked to start.
struct KLBackupOptions {
    uint64_t rawValue = 0;

    // Back up to the named destination only: the daemon does not rotate to another one.
    static const KLBackupOptions suppressRotation;
    // Compare every file instead of trusting the change journal.
    static const KLBackupOptions forceConsistencyScan;

    constexpr bool contains(KLBackupOptions option) const {
        return (rawValue & option.rawValue) == option.rawValue;
    }
    constexpr void insert(KLBackupOptions option) { rawValue |= option.rawValue; }
    constexpr void remove(KLBackupOptions option) { rawValue &= ~option.rawValue; }
    constexpr bool isEmpty() const { return rawValue == 0; }
    constexpr KLBackupOptions operator|(KLBackupOptions other) const { return {rawValue | other.rawValue}; }
    bool operator==(const KLBackupOptions&) const = default;

    std::string description() const; // "[suppressRotation]"
};

inline constexpr KLBackupOptions KLBackupOptions::suppressRotation{1};
inline constexpr KLBackupOptions KLBackupOptions::forceConsistencyScan{2};

} // namespace kl
