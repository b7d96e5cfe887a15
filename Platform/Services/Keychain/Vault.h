#pragma once

#include "Platform/Foundation/Value.h"

#include <cstdint>
#include <memory>
#include <string>

// The keychain item calls: items are dictionaries of the attributes below, the results come back as a
// status (0 is success). The user's keychain lives in the desktop's Secret Service; see UserKeychain.h.
//
// Only generic passwords are kept. An item is identified by its class, access group, protected flag,
// account and service: adding a second item with the same five values fails with
// errVaultDuplicateItem and leaves the first as it was. Queries match every attribute they name, exactly.

// Attribute and query keys.
inline constexpr char kVaultClass[] = "class";
inline constexpr char kVaultAttrAccessGroup[] = "access-group";       // string
inline constexpr char kVaultUseProtectedKeychain[] = "protected";     // Boolean
inline constexpr char kVaultAttrLabel[] = "label";                    // string
inline constexpr char kVaultAttrDescription[] = "description";        // string
inline constexpr char kVaultAttrAccount[] = "account";                // string
inline constexpr char kVaultAttrService[] = "service";                // string
inline constexpr char kVaultAttrComment[] = "comment";                // string
inline constexpr char kVaultValueData[] = "value-data";               // data: the secret
inline constexpr char kVaultReturnData[] = "return-data";             // Boolean, queries only
inline constexpr char kVaultReturnAttributes[] = "return-attributes"; // Boolean, queries only

// Values of kVaultClass.
inline constexpr char kVaultClassGenericPassword[] = "generic-password";

// Statuses.
inline constexpr int32_t errVaultSuccess = 0;
inline constexpr int32_t errVaultUnimplemented = -4;
inline constexpr int32_t errVaultParam = -50;
inline constexpr int32_t errVaultAllocate = -108;
inline constexpr int32_t errVaultUserCanceled = -128;
inline constexpr int32_t errVaultNotAvailable = -25291;
inline constexpr int32_t errVaultReadOnly = -25292;
inline constexpr int32_t errVaultAuthFailed = -25293;
inline constexpr int32_t errVaultNoSuchKeychain = -25294;
inline constexpr int32_t errVaultDuplicateItem = -25299;
inline constexpr int32_t errVaultItemNotFound = -25300;
inline constexpr int32_t errVaultInteractionNotAllowed = -25308;
inline constexpr int32_t errVaultDecode = -26275;
inline constexpr int32_t errVaultWritePermission = -61;
inline constexpr int32_t errVaultIO = -36;

// Adds the item. `attributes` holds kVaultClass, kVaultValueData and any of the string attributes and the
// protected flag; anything else is errVaultParam. `result` is not filled (no return keys are taken here).
int32_t VaultItemAdd(const kl::Dictionary& attributes, kl::Value* result = nullptr);

// Finds the first item that matches. With kVaultReturnData the result is its data; with
// kVaultReturnAttributes a dictionary of its attributes; with both, that dictionary with kVaultValueData too.
// No match: errVaultItemNotFound.
int32_t VaultItemCopyMatching(const kl::Dictionary& query, kl::Value* result);

// Deletes every item that matches; none: errVaultItemNotFound.
int32_t VaultItemDelete(const kl::Dictionary& query);

// A text for any status, for logs and error details; statuses the keychain never gives get a generic text
// that carries the number.
std::string VaultCopyErrorMessageString(int32_t status);
