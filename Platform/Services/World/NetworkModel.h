#pragma once

#include "Platform/Foundation/Error.h"
#include "Platform/Services/World/PasswordHash.h"
#include "Platform/Services/World/World.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kl::world {

// URL schemes of the world's file-sharing protocols: SMB and the legacy network file protocol.
inline constexpr char kSMBScheme[] = "smb";
inline constexpr char kLegacyProtocolScheme[] = "quoin";

enum class AccessRight { None, ReadOnly, ReadWrite };
std::string_view accessRightName(AccessRight right);
std::optional<AccessRight> accessRightFromName(std::string_view name);

// An account of a server: its user name and the salted hash of its password.
struct AccountRecord {
    std::string user;
    PasswordHash password;
    bool operator==(const AccountRecord&) const = default;
};

// Who has mounted a share, and where: mounts/MOUNTNAME/.
struct ShareMountRecord {
    std::string mountName;
    std::string user;   // the account that mounted it ("" for a guest)
    std::string scheme; // the protocol it was mounted with
    AccessRight access = AccessRight::ReadWrite;
    bool operator==(const ShareMountRecord&) const = default;
};

// A shared folder of a server. Unmounted, its contents are network/shares/HOST/NAME/; mounted, the mount
// point's directory.
struct ShareRecord {
    std::string name;
    std::vector<std::string> protocols{kSMBScheme};          // schemes it can be mounted with
    std::vector<std::pair<std::string, AccessRight>> access; // by user name
    AccessRight guestAccess = AccessRight::None;
    bool supportsBackupDiskImages = true;
    // Whether the SMB reconnect settings of a mount can be configured (a server may refuse).
    bool reconnectConfigurable = true;
    std::optional<int64_t> capacity; // bytes; none: unlimited
    std::optional<ShareMountRecord> mount;

    AccessRight accessFor(std::string_view user) const; // guest access for "" and for users not listed
    bool operator==(const ShareRecord&) const = default;
};

// A file server or a base station, network/HOST.plist.
struct ServerRecord {
    enum class Kind { FileServer, BaseStation };

    std::string host; // "nas.local": the file name and what URLs name
    std::string displayName;
    Kind kind = Kind::FileServer;
    std::string macAddress; // base stations
    // One password and no user names (a base station's disk): the sign-in asks only for the password and
    // the session's user is `accounts.front().user`.
    bool passwordOnly = false;
    std::vector<AccountRecord> accounts;
    std::vector<ShareRecord> shares;

    const AccountRecord* account(std::string_view user) const;
    const ShareRecord* share(std::string_view name) const;
    ShareRecord* share(std::string_view name);

    Value toValue() const;
    static std::optional<ServerRecord> fromValue(const Value& value, std::string_view file,
                                                 Error* error = nullptr);
    bool operator==(const ServerRecord&) const = default;
};

// A host name the world can keep as a file name: letters, digits, "-" and ".", not starting with ".".
bool isValidHostName(std::string_view host);
// A share name: as a volume name (no "/", NUL, "." or "..").
bool isValidShareName(std::string_view name);

std::filesystem::path serverFilePath(const World& world, std::string_view host);
std::filesystem::path shareStorePath(const World& world, std::string_view host, std::string_view share);
std::filesystem::path shareMountPoint(const World& world, const ShareRecord& share); // empty when unmounted
std::filesystem::path shareContentsPath(const World& world, std::string_view host, const ShareRecord& share);

// One server (NotFound when the world has none of that name; Corrupt when its file is damaged).
std::optional<ServerRecord> loadServer(const World& world, std::string_view host, Error* error = nullptr);
// Every server, in host order; a damaged file fails the read.
std::optional<std::vector<ServerRecord>> loadServers(const World& world, Error* error = nullptr);
bool saveServer(const World& world, const ServerRecord& server, Error* error = nullptr);

} // namespace kl::world
