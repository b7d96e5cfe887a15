#!/usr/bin/env bash
# A user's first journey, end to end, with the real programs: the demo world, a private Secret Service,
# keelsond, and keelson-settings driven by a headless script that sets up the Media disk.
#   run-setup-journey.sh KEELSON_WORLD KEELSON_SETTINGS KEELSOND SCRIPT
# Afterwards the destination is in the machine preferences, its encryption password is in the Secret
# Service with the item's attributes, keelsond has made the first snapshot on the new volume, and no file
# of the world and no log holds the password.
set -euo pipefail

world_tool=$1 settings=$2 daemon=$3 script=$(realpath "$4")
password=journey-secret-4821
world=$(mktemp -d "${TMPDIR:-/tmp}/kl-journey-XXXXXX")
keelsond_pid=""
source "$(dirname "$0")/../../../tools/secret-service.sh"
cleanup() {
    [ -n "$keelsond_pid" ] && { kill "$keelsond_pid" 2>/dev/null || true; wait "$keelsond_pid" 2>/dev/null || true; }
    stop_secret_service
    rm -rf "$world"
}
trap cleanup EXIT
fail() {
    echo "run-setup-journey: $*" >&2
    [ -f "$world/keelson.log" ] && tail -n 30 "$world/keelson.log" >&2
    exit 1
}

"$world_tool" create-demo "$world" --admin-password journey-admin --share-password journey-share \
    --station-password journey-station --step-seconds 0 >/dev/null
start_secret_service || fail "no Secret Service"
export KL_LOG_LEVEL=${KL_LOG_LEVEL:-error}
"$daemon" --world "$world" --foreground 2>"$world/../$(basename "$world").keelsond.err" &
keelsond_pid=$!
daemon_err="$world/../$(basename "$world").keelsond.err"
for _ in $(seq 200); do
    [ -S "$world/keelsond.sock" ] && break
    sleep 0.05
done
[ -S "$world/keelsond.sock" ] || fail "keelsond did not listen"

cd "$(dirname "$script")"
output=$("$settings" --world "$world" --headless --authorize prompt --script "$(basename "$script")" 2>&1) ||
    fail "the script failed: $output"

# The destination, as the machine preferences keep it.
prefs=$world/prefs/org.keelson.backup.plist
[ -f "$prefs" ] || fail "no machine preferences"
grep -q "<string>Backups of Studio</string>" "$prefs" || fail "the destination is not saved: $(cat "$prefs")"
destination_id=$(grep -A1 "<key>DestinationID</key>" "$prefs" | sed -n 's:.*<string>\(.*\)</string>.*:\1:p' | head -n 1)
[ -n "$destination_id" ] || fail "the destination has no ID"

# The password in the user's keychain, with the item's attributes.
item=$(secret-tool search --all account "$destination_id" 2>&1) || fail "no keychain item: $item"
for attribute in "attribute.label = Studio" "attribute.description = Keelson Encryption Password" \
    "attribute.service = Backups of Studio" "attribute.access-group = org.keelson.settings" \
    "attribute.comment = Keelson encryption password for backing up “Studio” to “Backups of Studio”"; do
    [[ "$item" == *"$attribute"* ]] || fail "the keychain item lacks “$attribute”: $item"
done
[ "$(secret-tool lookup account "$destination_id")" = "$password" ] || fail "the keychain holds another password"

# The first snapshot, made by keelsond on the new volume.
backups="$world/volumes/Backups of Studio/Backups.keelson"
for _ in $(seq 300); do
    compgen -G "$backups/20*" >/dev/null && break
    sleep 0.1
done
compgen -G "$backups/20*" >/dev/null || fail "keelsond made no snapshot in $backups"
[ -f "$world/volumes/Media/Films/list.txt" ] || fail "the films on Media are gone"

# No password anywhere but in the keychain.
if grep -rqF "$password" "$world" "$daemon_err" || [[ "$output" == *"$password"* ]]; then
    fail "the password is in a world file or a log"
fi
rm -f "$daemon_err"
echo "run-setup-journey: the Media disk is a destination with a first snapshot"
