#pragma once

#include "Platform/Services/DiskManagement/DMManager.h"

#include <cstdint>
#include <string_view>

// The two disk operations the local preparation asks the manager for. Both answer at once: non-zero when
// the operation did not start (no callback follows), 0 when the manager's delegate will hear its start,
// progress and finish, with the result key kDMNewMapEntriesDSDiskRefsKey ("NewMapEntriesDSDiskRefs") or
// kDMNewDiskIdentifierKey ("NewDiskIdentifier").

// The whole disk that holds `disk` gets a GPT partition map with one volume of `personality` named `name`
// (a container personality: a container with that one volume). Everything on the disk is lost.
int32_t kl_repartitionDisk(DMManager& manager, const DSDiskRef& disk, std::string_view personality,
                           std::string_view name);

// Erases the volume with a new file system named `name`.
int32_t kl_eraseDisk(DMManager& manager, const DSDiskRef& disk, std::string_view name,
                     std::string_view personality);
