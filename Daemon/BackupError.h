#pragma once

#include "Platform/Foundation/Error.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kl::daemon {

// The daemon's own errors, as the status file reports them (Error.Domain, Error.Code, LastBackupResultCode).
inline constexpr char kBackupErrorDomain[] = "org.keelson.backup.error";

enum class BackupErrorCode : int64_t {
    Succeeded = 0,
    DiskImagePasswordMissing =
        53,               // the network destination's disk image cannot be opened with the stored password
    BackupsDamaged = 501, // a verification found the destination's backups damaged
    OtherComputersBackups = 1003,   // the destination holds another computer's backups, no decision recorded
    BaseStationNeedsUtility = 1004, // the base station holding the disk must be set up with its utility
    UntrustedDisk = 1008,           // a different disk under the destination's name
    // Errors a user cannot act on from the pane (no recovery options).
    DestinationUnavailable = 2001, // the destination's volume or share is not there
    NotEnoughSpace = 2002,         // the backup does not fit, even after deleting old backups
    SourceUnreadable = 2003,       // a disk being backed up cannot be read
    WriteFailed = 2004,            // the destination refused a write
    NothingToBackUp = 2005,        // no disk is included in backups
    Cancelled = 2006,              // stopped on request; what was copied was discarded
    UnknownDestination = 2007,     // no destination with that ID is configured
    Busy = 2008,                   // another backup or verification runs
};

// An error of kBackupErrorDomain with a localized description, optional suggestion and recovery options.
Error backupError(BackupErrorCode code, std::string description, std::string suggestion = {},
                  std::vector<std::string> recoveryOptions = {}, const Error* underlying = nullptr);

// The errors that a user follows up in the pane, with their buttons.
Error backupsDamagedError(std::string_view destinationName);
// Without `otherComputerName` the text names no computer.
Error otherComputersBackupsError(std::string_view destinationName, std::string_view otherComputerName);
Error baseStationNeedsUtilityError(std::string_view destinationName);
Error untrustedDiskError(std::string_view destinationName);
Error diskImagePasswordError(std::string_view destinationName);
// An encrypted backup volume of this machine that the system keychain's password does not unlock (or that
// has none there): the same code and buttons as a disk image's.
Error encryptedVolumePasswordError(std::string_view destinationName);
// The backup does not fit on the destination, even after deleting old backups.
Error destinationFullError();
// The destination refused a write (WriteFailed), with what failed underneath.
Error writeFailedError(const Error* underlying = nullptr);
// The destination's volume or share allows no writes (WriteFailed).
Error readOnlyDestinationError(std::string_view destinationName);
// The destination's volume, share or disk image is not there (DestinationUnavailable).
Error destinationUnavailableError(std::string_view destinationName, const Error* underlying = nullptr);
// A network destination's share could not be mounted for the backup (DestinationUnavailable): no sign-in is
// stored for it, or the server refused the stored one.
Error shareSignInMissingError(std::string_view destinationName);
Error shareSignInRefusedError(std::string_view destinationName, const Error* underlying = nullptr);

// What the daemon reports for a failed backup of `code` when only the code is known (an injected failure):
// the texts and buttons of that failure where the daemon has them, else a general text with buttons, so
// that the pane offers its follow-up.
Error backupErrorForCode(int64_t code, std::string_view destinationName);

} // namespace kl::daemon
