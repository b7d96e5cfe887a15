#pragma once

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Value.h"
#include "Platform/Services/DiskManagement/DMBramble.h"
#include "Platform/Services/DiskManagement/DMManager.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What the local preparation needs of containers, on top of DMBramble. `bramble` is made for the
// preparation's manager. The two asynchronous operations report only through `diskManager`'s delegate, also
// when they cannot start, so the caller has one path for results: the started callback at once on the
// calling thread, then exactly one finished callback, on the main queue when the operation did not start.
// Asked about no disk, they answer like for a disk that is gone: kDMErrorDiskNotFound, with the null
// reference in both callbacks.

// The container of a container volume; null with `error` (when given) set to the service's error otherwise.
DSDiskRef kl_containerForVolume(const DMBramble& bramble, const DSDiskRef& volume,
                                kl::Error* error = nullptr);

// The volume of a partition that was just made into a container: that container's only volume. A disk that
// is no container's physical store is returned as it is. Null for no disk, or a container whose volumes
// cannot be read or that holds none or more than one.
DSDiskRef kl_brambleVolumeRefFromDiskRef(const DMBramble& bramble, const DSDiskRef& disk);

// The options kl_addBrambleVolumeToContainer hands the service: always the backup role; the password's
// bytes when a password is given and not empty, and then its hint when that is not empty; the quota in
// bytes when given. Nullopt when the password is not valid UTF-8.
std::optional<kl::Dictionary> kl_brambleBackupVolumeOptions(const std::optional<std::string>& password,
                                                            const std::optional<std::string>& hint,
                                                            std::optional<int64_t> quota);

// Adds a backup volume `name` of `personality` to `container`, encrypted with `password` when one is given.
// On success the finished dictionary holds kDMNewDiskDSDiskRefKey, the new volume. A password that is not
// valid UTF-8 finishes with kDMErrorPasswordEncodingFailed.
void kl_addBrambleVolumeToContainer(DMBramble& bramble, const DSDiskRef& container, std::string_view name,
                                    std::string_view personality, const std::optional<std::string>& password,
                                    const std::optional<std::string>& hint, std::optional<int64_t> quota,
                                    DMManager& diskManager);

// Deletes a container volume and its contents.
void kl_deleteBrambleVolume(DMBramble& bramble, const DSDiskRef& volume, DMManager& diskManager);
