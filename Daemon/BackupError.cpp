/*
 * Builds the error values the daemon reports when a backup fails. Each named function picks a code
 * and localized texts and hands them to backupError, which alone assembles the user info
 * dictionary and the Error. backupErrorForCode goes the other way: it starts from a bare number
 * and calls the matching function, or builds a text itself where no function exists. No state is
 * kept between calls, so the functions can be called in any order.
 */
#include "Daemon/BackupError.h"

#include "Platform/Foundation/Localization.h"
#include "Platform/Log/StringFormat.h"

namespace kl::daemon {

// The strings and the vector are taken by value, so they can be moved into the dictionary without
// touching the caller's own objects. Only the description is set unconditionally. An empty
// suggestion, an empty option list or a null `underlying` leaves its key out, so a reader of the
// error can test for the key's presence.
Error backupError(BackupErrorCode code, std::string description, std::string suggestion,
                  std::vector<std::string> recoveryOptions, const Error* underlying) {
    Dictionary userInfo{{kLocalizedDescriptionKey, std::move(description)}};
    if (!suggestion.empty())
        userInfo.set(kLocalizedRecoverySuggestionKey, std::move(suggestion));
    // The options keep the order of the vector. That order differs between the errors: “Back Up
    // Later” comes first for damaged backups but second for an untrusted disk, so a button's
    // position has no common meaning.
    if (!recoveryOptions.empty()) {
        Array options;
        for (auto& option : recoveryOptions)
            options.emplace_back(std::move(option));
        userInfo.set(kLocalizedRecoveryOptionsKey, std::move(options));
    }
    // The pointer only marks the underlying error as optional; what goes into the dictionary is
    // the error itself.
    if (underlying)
        userInfo.set(kUnderlyingErrorKey, *underlying);
    return Error(kBackupErrorDomain, code, std::move(userInfo));
}

// The localized format is looked up with its “%@” still in place and the name is filled in
// afterwards. Putting the name into the literal would give each disk its own lookup key, which no
// translation could match.
Error backupsDamagedError(std::string_view destinationName) {
    return backupError(
        BackupErrorCode::BackupsDamaged,
        stringWithFormat(
            KLLocalizedString("The backups on “%@” are damaged.", "Daemon error: verification failed"),
            std::string(destinationName)),
        KLLocalizedString(
            "Start a new backup to keep your files safe. The damaged backups stay on the disk until "
            "space is needed.",
            "Daemon error: verification failed, suggestion"),
        {KLLocalizedString("Back Up Later", "Daemon error button"),
         KLLocalizedString("Start New Backup", "Daemon error button")});
}

// An empty computer name selects a separate sentence instead of leaving empty quotes in the text.
// For “Vault” and an empty name the result is “Vault” holds the backups of another computer; with
// “Studio” it ends in another computer (“Studio”). Both forms share code, suggestion and buttons.
Error otherComputersBackupsError(std::string_view destinationName, std::string_view otherComputerName) {
    return backupError(
        BackupErrorCode::OtherComputersBackups,
        otherComputerName.empty()
            ? stringWithFormat(KLLocalizedString("“%@” holds the backups of another computer.",
                                                 "Daemon error: backups of an unnamed other computer"),
                               std::string(destinationName))
            : stringWithFormat(KLLocalizedString("“%@” holds the backups of another computer (“%@”).",
                                                 "Daemon error: backups of another computer"),
                               std::string(destinationName), std::string(otherComputerName)),
        KLLocalizedString(
            "Inherit them to continue that computer’s backups on this one, or start a new backup "
            "beside them.",
            "Daemon error: backups of another computer, suggestion"),
        {KLLocalizedString("Start New Backup", "Daemon error button"),
         KLLocalizedString("Inherit Backups", "Daemon error button")});
}

// The suggestion speaks of trusting the disk, so it belongs with the “Trust This Disk” button;
// change the two together.
Error untrustedDiskError(std::string_view destinationName) {
    return backupError(
        BackupErrorCode::UntrustedDisk,
        stringWithFormat(KLLocalizedString("The disk named “%@” is not the disk backups were made on.",
                                           "Daemon error: a different disk under the destination's name"),
                         std::string(destinationName)),
        KLLocalizedString("Trust this disk to back up to it from now on.",
                          "Daemon error: different disk, suggestion"),
        {KLLocalizedString("Trust This Disk", "Daemon error button"),
         KLLocalizedString("Back Up Later", "Daemon error button")});
}

// This is also the text backupErrorForCode gives for code 53, whichever kind of password was at
// fault.
Error diskImagePasswordError(std::string_view destinationName) {
    return backupError(
        BackupErrorCode::DiskImagePasswordMissing,
        stringWithFormat(
            KLLocalizedString("The backup disk image on “%@” could not be opened with its password.",
                              "Daemon error: disk image password wrong or missing"),
            std::string(destinationName)),
        KLLocalizedString("Enter the disk image’s password again.",
                          "Daemon error: disk image password, suggestion"),
        {KLLocalizedString("Enter Password", "Daemon error button"),
         KLLocalizedString("Back Up Later", "Daemon error button")});
}

// Since the code is shared with diskImagePasswordError, the number alone cannot bring this text
// back: backupErrorForCode answers 53 with the disk image wording. Code that knows the volume is
// encrypted has to call this function directly.
Error encryptedVolumePasswordError(std::string_view destinationName) {
    return backupError(
        BackupErrorCode::DiskImagePasswordMissing,
        stringWithFormat(KLLocalizedString("The backup disk “%@” could not be unlocked with its password.",
                                           "Daemon error: encrypted backup volume password wrong or missing"),
                         std::string(destinationName)),
        KLLocalizedString("Enter the backup disk’s password again.",
                          "Daemon error: encrypted backup volume password, suggestion"),
        {KLLocalizedString("Enter Password", "Daemon error button"),
         KLLocalizedString("Back Up Later", "Daemon error button")});
}

// The two empty arguments stand for suggestion and options and are there only to reach
// `underlying`. With a null pointer the user info holds nothing but the description.
Error writeFailedError(const Error* underlying) {
    return backupError(
        BackupErrorCode::WriteFailed,
        KLLocalizedString("The backup disk refused a write.", "Daemon error: write to destination failed"),
        {}, {}, underlying);
}

// Shares WriteFailed with writeFailedError, so the read-only wording is lost once only the code is
// passed on.
Error readOnlyDestinationError(std::string_view destinationName) {
    return backupError(BackupErrorCode::WriteFailed,
                       stringWithFormat(KLLocalizedString("The backup disk “%@” is read-only.",
                                                          "Daemon error: read-only destination"),
                                        std::string(destinationName)));
}

// Has a suggestion but no buttons, because neither excluding items nor choosing a larger disk is
// offered as a recovery option here.
Error destinationFullError() {
    return backupError(BackupErrorCode::NotEnoughSpace,
                       KLLocalizedString("The backup disk does not have enough space for this backup.",
                                         "Daemon error: destination full"),
                       KLLocalizedString("Exclude items from the backup or choose a larger disk.",
                                         "Daemon error: destination full, suggestion"));
}

// Three functions report DestinationUnavailable: this one and the two for share sign-ins. From the
// code alone backupErrorForCode produces this one, the most general of the three.
Error destinationUnavailableError(std::string_view destinationName, const Error* underlying) {
    return backupError(BackupErrorCode::DestinationUnavailable,
                       stringWithFormat(KLLocalizedString("The backup disk “%@” is not available.",
                                                          "Daemon error: destination not connected"),
                                        std::string(destinationName)),
                       KLLocalizedString("Connect the disk and the backup starts at its next time.",
                                         "Daemon error: destination not connected, suggestion"),
                       {}, underlying);
}

// Kept apart from the refused sign-in because the remedy differs: here a password has to be stored
// or the share connected by hand, there the stored one has to be replaced.
Error shareSignInMissingError(std::string_view destinationName) {
    return backupError(
        BackupErrorCode::DestinationUnavailable,
        stringWithFormat(KLLocalizedString(
                             "The backup disk “%@” could not be connected: no password for it is stored.",
                             "Daemon error: a network backup disk is not connected and no sign-in is stored"),
                         std::string(destinationName)),
        KLLocalizedString(
            "Connect to the share yourself, or set up the backup disk again to store its password.",
            "Daemon error: no stored sign-in for a network backup disk, suggestion"));
}

// Unlike the missing sign-in, this case can carry the failure underneath it. The empty braces are
// the option list, passed only to reach that parameter.
Error shareSignInRefusedError(std::string_view destinationName, const Error* underlying) {
    return backupError(
        BackupErrorCode::DestinationUnavailable,
        stringWithFormat(
            KLLocalizedString(
                "The backup disk “%@” could not be connected: the server refused the stored sign-in.",
                "Daemon error: the server of a network backup disk refused the stored sign-in"),
            std::string(destinationName)),
        KLLocalizedString("Set up the backup disk again with its current user name and password.",
                          "Daemon error: refused sign-in for a network backup disk, suggestion"),
        {}, underlying);
}

// The first button matches the suggestion to open the utility, the second puts the backup off.
Error baseStationNeedsUtilityError(std::string_view destinationName) {
    return backupError(
        BackupErrorCode::BaseStationNeedsUtility,
        stringWithFormat(
            KLLocalizedString("The base station holding “%@” must be set up before backing up to it.",
                              "Daemon error: the base station needs its utility"),
            std::string(destinationName)),
        KLLocalizedString("Open the base station’s utility and follow its instructions, then back up again.",
                          "Daemon error: the base station needs its utility, suggestion"),
        {KLLocalizedString("Open Base Station Utility", "Daemon error button"),
         KLLocalizedString("Back Up Later", "Daemon error button")});
}

// Takes a plain integer because the number may lie outside the enumerators. The cast is still well
// defined, as BackupErrorCode has int64_t as its fixed underlying type; a value without a case
// goes to the default branch.
Error backupErrorForCode(int64_t code, std::string_view destinationName) {
    const std::string name(destinationName);
    switch (static_cast<BackupErrorCode>(code)) {
    case BackupErrorCode::DiskImagePasswordMissing:
        return diskImagePasswordError(name);
    case BackupErrorCode::BackupsDamaged:
        return backupsDamagedError(name);
    // The code does not say whose backups they are, so the empty name picks the sentence that
    // names no computer.
    case BackupErrorCode::OtherComputersBackups:
        return otherComputersBackupsError(name, {});
    case BackupErrorCode::BaseStationNeedsUtility:
        return baseStationNeedsUtilityError(name);
    case BackupErrorCode::UntrustedDisk:
        return untrustedDiskError(name);
    // No underlying error is known at this point, so its default of null applies and the key is
    // left out. The same holds for WriteFailed below.
    case BackupErrorCode::DestinationUnavailable:
        return destinationUnavailableError(name);
    case BackupErrorCode::NotEnoughSpace:
        return destinationFullError();
    // This failure, like NothingToBackUp and Cancelled below, has no function of its own; its text
    // exists only in this switch.
    case BackupErrorCode::SourceUnreadable:
        return backupError(
            BackupErrorCode::SourceUnreadable,
            stringWithFormat(
                KLLocalizedString("The disk “%@” cannot be read.", "Daemon error: source unreadable"), name));
    case BackupErrorCode::WriteFailed:
        return writeFailedError();
    case BackupErrorCode::NothingToBackUp:
        return backupError(BackupErrorCode::NothingToBackUp,
                           KLLocalizedString("No disk is included in backups.", "Daemon error: no sources"));
    case BackupErrorCode::Cancelled:
        return backupError(BackupErrorCode::Cancelled,
                           KLLocalizedString("The backup was stopped.", "Daemon: backup cancelled"));
    // Leaves the switch for the general text, which keeps the given number both as the error's
    // code and in the sentence. Code 77 for “Vault” reads: The backup to “Vault” failed (error
    // 77). The number is turned into a string first because its placeholder is “%@” as well.
    default:
        break;
    }
    // A code the daemon has no text for (2007 and 2008 never end an attempt either).
    return backupError(static_cast<BackupErrorCode>(code),
                       stringWithFormat(KLLocalizedString("The backup to “%@” failed (error %@).",
                                                          "Daemon error: a failure without its own text"),
                                        name, std::to_string(code)),
                       KLLocalizedString("The backup is tried again at its next time.",
                                         "Daemon error: a failure without its own text, suggestion"),
                       {KLLocalizedString("Back Up Later", "Daemon error button"),
                        KLLocalizedString("Back Up Now", "Daemon error button")});
}

} // namespace kl::daemon
