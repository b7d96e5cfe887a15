/*
 * Turns servers and their shares into property-list values and back, and works out where their
 * files lie in a world directory. A read goes from loadServer through World::readPropertyList to
 * ServerRecord::fromValue, and counts only when the record names the host that was asked for; a
 * save goes back through toValue. loadServers gets hosts from file names and sends each through
 * loadServer, so one set of checks serves both. Nothing is cached and no lock is taken here: a
 * caller that loads, changes and saves a record must hold World::lock over all three steps if
 * others may write.
 */
#include "Platform/Services/World/NetworkModel.h"

#include "Platform/Services/World/DiskModel.h"
#include "Platform/Services/World/RecordReader.h"
#include "Platform/Services/World/WorldError.h"

#include <algorithm>
#include <cctype>

namespace kl::world {

namespace fs = std::filesystem;

// These names are stored in server files, so changing one makes existing files unreadable. The
// return after the switch catches a value outside the enumerators and gives the least access.
std::string_view accessRightName(AccessRight right) {
    switch (right) {
    case AccessRight::None:
        return "None";
    case AccessRight::ReadOnly:
        return "ReadOnly";
    case AccessRight::ReadWrite:
        return "ReadWrite";
    }
    return "None";
}

// Compares against accessRightName, so reading and writing cannot drift apart. A new enumerator
// must be added to this list too, or files that hold it are refused. The match is exact:
// "readonly" gives nullopt.
std::optional<AccessRight> accessRightFromName(std::string_view name) {
    for (AccessRight right : {AccessRight::None, AccessRight::ReadOnly, AccessRight::ReadWrite})
        if (accessRightName(right) == name)
            return right;
    return std::nullopt;
}

// The first entry for the user wins, even when it grants less than a guest gets: a user listed
// with None is refused although guestAccess is ReadOnly. An empty user skips the list, so an entry
// under "" has no effect.
AccessRight ShareRecord::accessFor(std::string_view user) const {
    if (!user.empty())
        for (const auto& [name, right] : access)
            if (name == user)
                return right;
    return guestAccess;
}

// The pointer leads into `accounts` and is good only until that vector grows or is reordered.
// Among equal user names the first is found.
const AccountRecord* ServerRecord::account(std::string_view user) const {
    for (const AccountRecord& account : accounts)
        if (account.user == user)
            return &account;
    return nullptr;
}

// The cast only reaches the overload below, which searches and changes nothing; the result is
// const again for the caller.
const ShareRecord* ServerRecord::share(std::string_view name) const {
    return const_cast<ServerRecord*>(this)->share(name);
}

// Hands out the stored share itself, so a caller can set its mount in place and then save the
// server. Adding or removing shares invalidates the pointer.
ShareRecord* ServerRecord::share(std::string_view name) {
    for (ShareRecord& share : shares)
        if (share.name == name)
            return &share;
    return nullptr;
}

// The keys and their defaults must stay in step with fromValue, which reads this dictionary back.
Value ServerRecord::toValue() const {
    Array accountValues;
    for (const AccountRecord& account : accounts)
        accountValues.push_back(
            Dictionary{{"User", account.user}, {"PasswordHash", account.password.toValue()}});
    Array shareValues;
    for (const ShareRecord& share : shares) {
        Dictionary accessValue;
        for (const auto& [user, right] : share.access)
            accessValue.set(user, std::string(accessRightName(right)));
        Dictionary entry{{"Name", share.name},
                         {"Protocols", Array(share.protocols.begin(), share.protocols.end())},
                         {"Access", std::move(accessValue)},
                         {"GuestAccess", std::string(accessRightName(share.guestAccess))},
                         {"SupportsBackupDiskImages", share.supportsBackupDiskImages},
                         {"ReconnectConfigurable", share.reconnectConfigurable}};
        // Tests whether there is a capacity, not its value: a capacity of 0 is written as 0, while
        // an absent entry reads back as unlimited.
        if (share.capacity)
            entry.set("Capacity", *share.capacity);
        if (share.mount)
            entry.set("Mount", Dictionary{{"MountName", share.mount->mountName},
                                          {"User", share.mount->user},
                                          {"Scheme", share.mount->scheme},
                                          {"Access", std::string(accessRightName(share.mount->access))}});
        shareValues.push_back(std::move(entry));
    }
    return Dictionary{{"Version", int64_t{1}},
                      {"Host", host},
                      {"DisplayName", displayName},
                      {"Kind", kind == Kind::BaseStation ? "BaseStation" : "FileServer"},
                      {"MACAddress", macAddress},
                      {"PasswordOnly", passwordOnly},
                      {"Accounts", std::move(accountValues)},
                      {"Shares", std::move(shareValues)}};
}

// Reads straight through and judges at the end. Each account, share and mount has a reader of its
// own, whose first problem is handed up to the reader around it; a single problem anywhere refuses
// the whole server, and the half-filled record is dropped.
std::optional<ServerRecord> ServerRecord::fromValue(const Value& value, std::string_view file, Error* error) {
    RecordReader reader(value, std::string(file));
    ServerRecord server;
    // Comes before the other entries, so that a file in a later format is reported as NewerVersion
    // and not as Corrupt over some entry this code does not know. A file without a version counts
    // as version 1.
    if (reader.integer("Version", 1) > 1) {
        if (error)
            *error =
                worldError(WorldErrorCode::NewerVersion, "The server file “" + std::string(file) +
                                                             "” was made by a newer version of Keelson.");
        return std::nullopt;
    }
    server.host = reader.string("Host");
    // Without a display name people see the host, so the field is filled even for a minimal file.
    server.displayName = reader.optionalString("DisplayName").value_or(server.host);
    const std::string kind = reader.optionalString("Kind").value_or("FileServer");
    if (kind == "BaseStation")
        server.kind = Kind::BaseStation;
    else if (kind != "FileServer")
        reader.fail("the server kind “" + kind + "” is unknown");
    server.macAddress = reader.optionalString("MACAddress").value_or("");
    server.passwordOnly = reader.boolean("PasswordOnly", false);
    for (const Value& entry : reader.array("Accounts")) {
        RecordReader accountReader(entry, std::string(file));
        AccountRecord account;
        account.user = accountReader.string("User");
        std::string problem;
        // When the entry is absent or no dictionary, the account's reader already holds that
        // problem. It keeps the first one, so the message about a damaged record does not replace
        // it.
        if (auto hash = PasswordHash::fromValue(accountReader.dictionary("PasswordHash"), &problem))
            account.password = std::move(*hash);
        else
            accountReader.fail("the account “" + account.user +
                               "” has a damaged password record: " + problem);
        // Stops at the first bad account. The break alone refuses nothing; it is the problem
        // passed to `reader` that makes the check at the end fail.
        if (!accountReader.ok()) {
            reader.fail(*accountReader.problem());
            break;
        }
        server.accounts.push_back(std::move(account));
    }
    for (const Value& entry : reader.array("Shares")) {
        RecordReader shareReader(entry, std::string(file));
        ShareRecord share;
        share.name = shareReader.string("Name");
        share.protocols = shareReader.strings("Protocols");
        if (const Value* access = shareReader.optionalDictionary("Access")) {
            for (const auto& [user, right] : *access->dictionary()) {
                // A right that is not a string is treated like an unknown name.
                const auto parsed = right.string() ? accessRightFromName(*right.string()) : std::nullopt;
                if (!parsed) {
                    shareReader.fail("the share “" + share.name + "” has an unknown access right");
                    // Leaves only the loop over users; the shareReader check further down ends the
                    // loop over shares.
                    break;
                }
                share.access.emplace_back(user, *parsed);
            }
        }
        // An absent entry means no guest access, but a misspelt one is a problem. The value_or
        // below merely fills the field of a share that is about to be refused.
        const auto guest = accessRightFromName(shareReader.optionalString("GuestAccess").value_or("None"));
        if (!guest)
            shareReader.fail("the share “" + share.name + "” has an unknown guest access right");
        share.guestAccess = guest.value_or(AccessRight::None);
        share.supportsBackupDiskImages = shareReader.boolean("SupportsBackupDiskImages", true);
        share.reconnectConfigurable = shareReader.boolean("ReconnectConfigurable", true);
        share.capacity = shareReader.optionalInteger("Capacity");
        if (const Value* mount = shareReader.optionalDictionary("Mount")) {
            RecordReader mountReader(*mount, std::string(file));
            ShareMountRecord record;
            record.mountName = mountReader.string("MountName");
            record.user = mountReader.string("User");
            record.scheme = mountReader.string("Scheme");
            record.access = accessRightFromName(mountReader.optionalString("Access").value_or("ReadWrite"))
                                .value_or(AccessRight::ReadWrite);
            // The mount name becomes one path component in shareMountPoint; a "/" or ".." in it
            // would lead out of the mounts folder.
            if (mountReader.ok() && !isValidVolumeName(record.mountName))
                mountReader.fail("the share “" + share.name + "” has an unusable mount name");
            if (!mountReader.ok())
                shareReader.fail(*mountReader.problem());
            share.mount = std::move(record);
        }
        // The share name becomes a folder name in shareStorePath, so it is held to the same rule
        // before the share is accepted.
        if (shareReader.ok() && !isValidShareName(share.name))
            shareReader.fail("“" + share.name + "” is not a usable share name");
        if (!shareReader.ok()) {
            reader.fail(*shareReader.problem());
            break;
        }
        server.shares.push_back(std::move(share));
    }
    if (reader.ok() && !isValidHostName(server.host))
        reader.fail("“" + server.host + "” is not a usable host name");
    // The session of a password-only server takes its user from accounts.front(): with no account
    // there is nobody to sign in, and with two the password could not say which is meant.
    if (reader.ok() && server.passwordOnly && server.accounts.size() != 1)
        reader.fail("a password-only server needs exactly one account");
    if (!reader.ok()) {
        if (error)
            *error = corruptFileError(file, *reader.problem());
        return std::nullopt;
    }
    return server;
}

// 253 is the longest a DNS name can be in text form. Refusing a leading "." rules out "." and
// "..", and also hidden file names, which loadServers skips. "a..b" passes, but without a "/" it
// is still a single file name.
bool isValidHostName(std::string_view host) {
    if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-')
        return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        // The cast is needed because isalnum is undefined for negative values, which a plain char
        // can have for non-ASCII bytes.
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
    });
}

bool isValidShareName(std::string_view name) {
    return isValidVolumeName(name);
}

// Joins without checking, so the host must have passed isValidHostName. The suffix is appended as
// text: "nas.local" gives "nas.local.plist", where replace_extension would have lost the ".local".
fs::path serverFilePath(const World& world, std::string_view host) {
    return world.networkDirectory() / (std::string(host) + ".plist");
}

// Both names must have been checked before: with the path operator "/", a name that itself starts
// with "/" replaces everything to its left.
fs::path shareStorePath(const World& world, std::string_view host, std::string_view share) {
    return world.shareStoreDirectory() / std::string(host) / std::string(share);
}

// Callers must test for the empty path before appending to it, or they get a path relative to the
// current directory.
fs::path shareMountPoint(const World& world, const ShareRecord& share) {
    return share.mount ? world.mountsDirectory() / share.mount->mountName : fs::path();
}

// The answer changes when the share is mounted or unmounted, so a path obtained before such a
// change must be asked for again.
fs::path shareContentsPath(const World& world, std::string_view host, const ShareRecord& share) {
    return share.mount ? shareMountPoint(world, share) : shareStorePath(world, host, share.name);
}

// The name is checked before any path is made from it. A host that could not be a file name cannot
// have a record, hence NotFound and not InvalidArgument.
std::optional<ServerRecord> loadServer(const World& world, std::string_view host, Error* error) {
    if (!isValidHostName(host)) {
        if (error)
            *error = worldError(WorldErrorCode::NotFound, "There is no server “" + std::string(host) + "”.");
        return std::nullopt;
    }
    const fs::path file = serverFilePath(world, host);
    std::error_code code;
    if (!fs::exists(file, code)) {
        if (error)
            *error = worldError(WorldErrorCode::NotFound, "There is no server “" + std::string(host) + "”.");
        return std::nullopt;
    }
    const auto value = world.readPropertyList(file, error);
    if (!value)
        return std::nullopt;
    auto server = ServerRecord::fromValue(*value, world.relativeName(file), error);
    // The file name and the Host entry must agree exactly, case included. A copy of
    // "nas.local.plist" kept as "backup.plist" is refused here; otherwise saving it would write to
    // the first server's file.
    if (server && server->host != host) {
        if (error)
            *error = corruptFileError(world.relativeName(file), "it describes “" + server->host + "”");
        return std::nullopt;
    }
    return server;
}

// Collects and sorts the names before loading, because a directory is listed in no particular
// order. A network folder that does not exist gives an empty list, not an error.
std::optional<std::vector<ServerRecord>> loadServers(const World& world, Error* error) {
    std::vector<std::string> hosts;
    std::error_code code;
    for (fs::directory_iterator it(world.networkDirectory(), code), end; !code && it != end;
         it.increment(code))
        if (it->path().extension() == ".plist" && it->path().filename().string()[0] != '.')
            hosts.push_back(it->path().stem().string());
    std::sort(hosts.begin(), hosts.end());
    std::vector<ServerRecord> servers;
    for (const std::string& host : hosts) {
        // The first failure ends the whole read with loadServer's error, so a caller does not
        // mistake a partial list for a complete one. A file removed after the listing fails it as
        // well.
        auto server = loadServer(world, host, error);
        if (!server)
            return std::nullopt;
        servers.push_back(std::move(*server));
    }
    return servers;
}

// Only the host is checked, since it becomes the file name. The caller must keep the other rules
// of fromValue, or the next loadServer refuses the file.
bool saveServer(const World& world, const ServerRecord& server, Error* error) {
    if (!isValidHostName(server.host)) {
        if (error)
            *error = worldError(WorldErrorCode::InvalidArgument,
                                "“" + server.host + "” is not a usable host name.");
        return false;
    }
    // It holds the accounts' password hashes: for the world's owner only.
    return world.writePropertyList(serverFilePath(world, server.host), server.toValue(), error,
                                   fs::perms::owner_read | fs::perms::owner_write);
}

} // namespace kl::world
