#pragma once

#include "Platform/Foundation/URL.h"

#include <optional>
#include <string>

// What the framework adds to URLs, answered from the current world: its mounted volumes (volumes/NAME) and
// mounted shares (mounts/NAME). None of them changes anything.

// The name of the volume or share mounted at the URL; else the URL's last path component.
std::string kl_volumeName(const kl::URL& mountPoint);

// Whether the directory holds nothing a user could lose: no entry at all but an empty "lost+found". Hidden
// files count, since the answer decides whether erasing is confirmed first; a directory that cannot be read
// does not appear empty.
bool kl_directoryAppearsEmpty(const kl::URL& directory);

// The server's name for people: the world's display name of the URL's host, else the host itself; "" for a
// URL without a host.
std::string kl_hostNameForDisplay(const kl::URL& url);

// Whether the file URL is, right now, where a volume or a share of the world is mounted (a share that went
// away, or a folder that merely exists, is not).
bool kl_isValidMountPoint(const kl::URL& mountPoint);

// The URL by which the share mounted at this mount point can be mounted again (scheme://user@host/share,
// never with a password); absent for a local volume, for a path that is no mount point, and for a share
// that the world no longer has or that no longer offers the protocol it was mounted with.
std::optional<kl::URL> kl_URLForRemounting(const kl::URL& mountPoint);

// Whether the URL uses the legacy network file protocol (scheme "quoin", in any letter case).
bool kl_isQuoin(const kl::URL& url);
