#!/usr/bin/env bash
# Runs a UI script against keelson-settings --headless in a fresh world of the named kind:
#   run-pane-script.sh KEELSON_WORLD KEELSON_SETTINGS FIXTURE SCRIPT [EXTRA ARGUMENTS...]
# Fixtures: empty (a world with nothing in it), demo (the demo world), demo-restricted (the demo world with
# adding destinations locked), with-destination (the demo world with one configured backup disk).
set -euo pipefail

world_tool=$1 settings=$2 fixture=$3 script=$(realpath "$4")
shift 4
world=$(mktemp -d "${TMPDIR:-/tmp}/kl-pane-script-XXXXXX")
trap 'rm -rf "$world"' EXIT

# One configured local destination on the demo's backup disk.
write_destination() {
    local uuid
    uuid=$("$world_tool" --world "$world" show | awk '/“Keelson Backups”/ { getline; print $2; exit }')
    [ -n "$uuid" ] || { echo "run-pane-script: the demo has no “Keelson Backups” volume" >&2; exit 2; }
    mkdir -p "$world/prefs"
    cat >"$world/prefs/org.keelson.backup.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>Destinations</key>
  <array>
    <dict>
      <key>DestinationID</key><string>6B1F3C2A-0D4E-4F7A-9C1B-2E3D4F5A6B7C</string>
      <key>Kind</key><string>Local</string>
      <key>VolumeUUID</key><string>$uuid</string>
      <key>VolumeName</key><string>Keelson Backups</string>
      <key>LastKnownEncryptionState</key><integer>0</integer>
    </dict>
  </array>
</dict>
</plist>
PLIST
}

case "$fixture" in
empty) ;;
demo | demo-restricted | with-destination)
    "$world_tool" create-demo "$world" --admin-password pane-script-admin --share-password pane-script-share \
        --station-password pane-script-station --step-seconds 0 >/dev/null
    ;;
*)
    echo "run-pane-script: unknown fixture $fixture" >&2
    exit 2
    ;;
esac
case "$fixture" in
demo-restricted) "$world_tool" --world "$world" restrict 4 >/dev/null ;;
with-destination) write_destination ;;
esac

# Event files and other fixtures are named relative to the script.
cd "$(dirname "$script")"
KL_LOG_LEVEL=${KL_LOG_LEVEL:-error} "$settings" --world "$world" --headless --authorize prompt \
    --script "$(basename "$script")" "$@"
