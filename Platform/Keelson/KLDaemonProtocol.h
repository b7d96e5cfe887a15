#pragma once

#include "Platform/Services/IPC/KLIPC.h"

#include <cstdint>

// What the pane, the framework and keelsond say to each other: message ids and dictionary keys. The message
// id travels under kBackupMessageIdIPCKey (KLIPC.h) as an unsigned 64-bit integer.
namespace kl {

// A four-character code packed big-end first into the low 32 bits: 'bkup' is 0x626B7570.
constexpr uint64_t fourCharCode(const char (&code)[5]) {
    return (uint64_t(uint8_t(code[0])) << 24) | (uint64_t(uint8_t(code[1])) << 16) |
           (uint64_t(uint8_t(code[2])) << 8) | uint64_t(uint8_t(code[3]));
}

inline constexpr uint64_t kKeelsondStartBackupMessage = fourCharCode("bkup");
inline constexpr uint64_t kKeelsondStopBackupMessage = fourCharCode("canc");
inline constexpr uint64_t kKeelsondStartHealthCheckMessage = fourCharCode("hchk");
inline constexpr uint64_t kKeelsondValidateKeychainPasswordMessage = 2000;

// The privileged requests of a pane that is not root (a machine only; polkit authorizes each one). The
// disk requests reply with kKeelsondErrorNumberKey (a disk management error number, 0 on success),
// kKeelsondResultKey's dictionary twin kKeelsondResultDictionaryKey and kKeelsondDetailKey; the keychain
// requests with kKeelsondStatusKey (a keychain status, 0 on success).
inline constexpr uint64_t kKeelsondEraseMessage = fourCharCode("ders");
inline constexpr uint64_t kKeelsondPartitionDiskMessage = fourCharCode("dgpt");
inline constexpr uint64_t kKeelsondAddVolumeMessage = fourCharCode("dadd");
inline constexpr uint64_t kKeelsondDeleteVolumeMessage = fourCharCode("ddel");
inline constexpr uint64_t kKeelsondMountMessage = fourCharCode("dmnt");
inline constexpr uint64_t kKeelsondUnmountMessage = fourCharCode("dumn");
inline constexpr uint64_t kKeelsondEjectMessage = fourCharCode("dejc");
inline constexpr uint64_t kKeelsondStoreServerPasswordMessage = fourCharCode("kssv");
inline constexpr uint64_t kKeelsondStorePasswordMessage = fourCharCode("kspw");
inline constexpr uint64_t kKeelsondRemovePasswordMessage = fourCharCode("krpw");
// The machine preferences' writes (the backup configuration's domains only): a value set (or removed, when
// kKeelsondValueKey is absent) and a domain written again as it stands. They reply as the disk requests
// do: kKeelsondErrorNumberKey 0 when written, else the error's code with its text in kKeelsondDetailKey.
inline constexpr uint64_t kKeelsondSetPreferenceMessage = fourCharCode("pset");
inline constexpr uint64_t kKeelsondSavePreferencesMessage = fourCharCode("psav");

static_assert(kKeelsondStartBackupMessage == 0x626B7570);
static_assert(kKeelsondStopBackupMessage == 0x63616E63);
static_assert(kKeelsondStartHealthCheckMessage == 0x6863686B);

// Message keys.
inline constexpr char kKeelsondDestinationIDKey[] = "DestinationID";                             // string
inline constexpr char kKeelsondSuppressDestinationRotationKey[] = "SuppressDestinationRotation"; // Boolean
inline constexpr char kKeelsondForceConsistencyScanKey[] = "ForceConsistencyScan";               // Boolean
inline constexpr char kKeelsondDiskImagePathKey[] = "DiskImagePath";                             // string
// Keys of the privileged requests.
inline constexpr char kKeelsondDeviceKey[] = "Device";           // string: "sdb", "loop0p1", "sdb1@UUID"
inline constexpr char kKeelsondPersonalityKey[] = "Personality"; // string
inline constexpr char kKeelsondNameKey[] = "Name";               // string
inline constexpr char kKeelsondBackupRoleKey[] = "BackupRole";   // Boolean
inline constexpr char kKeelsondPasswordKey[] = "Password";       // string, never logged
inline constexpr char kKeelsondPassphraseHintKey[] = "PassphraseHint"; // string
inline constexpr char kKeelsondQuotaKey[] = "Quota";                   // integer, bytes
inline constexpr char kKeelsondForceKey[] = "Force";                   // Boolean
inline constexpr char kKeelsondUserKey[] = "User";                     // string
inline constexpr char kKeelsondServerURLKey[] = "ServerURL";           // string
inline constexpr char kKeelsondDescriptionKey[] = "Description";       // string
inline constexpr char kKeelsondAccountKey[] = "Account";               // string
inline constexpr char kKeelsondServiceKey[] = "Service";               // string
inline constexpr char kKeelsondDomainKey[] = "Domain";                 // string
inline constexpr char kKeelsondPreferenceKey[] = "Key";                // string
inline constexpr char kKeelsondValueKey[] = "Value";                   // any property-list value
// Keys of their replies.
inline constexpr char kKeelsondErrorNumberKey[] = "ErrorNumber";           // integer
inline constexpr char kKeelsondResultDictionaryKey[] = "ResultDictionary"; // dictionary
inline constexpr char kKeelsondDetailKey[] = "Detail";                     // string
inline constexpr char kKeelsondErrorDomainKey[] = "ErrorDomain";           // string: a preferences write's
inline constexpr char kKeelsondStatusKey[] = "Status";                     // integer

// The reply of the password check: an unsigned integer, 0 when the password is valid.
inline constexpr char kKeelsondResultKey[] = "result";

// Results of the password check (kKeelsondResultKey): numbers of the protocol between the pane and the
// daemon, not this machine's errno values.
inline constexpr int64_t kKeelsondResultValid = 0;
inline constexpr int64_t kKeelsondResultNotPermitted = 1;         // the asker may not have images checked
inline constexpr int64_t kKeelsondResultNotFound = 2;             // no disk image there
inline constexpr int64_t kKeelsondResultIOError = 5;              // the image cannot be read
inline constexpr int64_t kKeelsondResultBusy = 16;                // another process has the image
inline constexpr int64_t kKeelsondResultInvalidArgument = 22;     // a path the daemon does not check
inline constexpr int64_t kKeelsondResultNotAvailableNow = 35;     // the image is busy for now
inline constexpr int64_t kKeelsondResultRefused = 25;             // the image refused the password
inline constexpr int64_t kKeelsondResultAuthenticationError = 80; // the stored password is wrong or absent

// The flags every one-shot client connection to the daemon is made with.
inline constexpr uint64_t kKeelsondConnectionFlags = 3;
static_assert(kKeelsondConnectionFlags == kKLIPCConnectionFlagsClientOneShot);

} // namespace kl
