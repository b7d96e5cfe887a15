#!/usr/bin/env bash
# A user's first journeys, end to end, with the real programs: the demo world, a private Secret Service,
# keelsond, and keelson-settings driven by a headless script.
#   run-setup-journey.sh KEELSON_WORLD KEELSON_SETTINGS KEELSOND JOURNEY
# JOURNEY trust: the same, but keelsond's first backup fails as for an untrusted disk (1008); a second run
# of the pane follows the error up and trusts the disk, and the next backup is made.
# JOURNEY media: the Media disk; afterwards the destination is in the machine preferences, its encryption
# password is in the Secret Service with the item's attributes and keelsond has made the first snapshot on
# the new volume. JOURNEY share: the file server's share "Backups"; afterwards keelsond has made the share's
# encrypted disk image on the first backup, with a snapshot in it. In both, no file of the world outside its
# keychain and no log holds a password.
set -euo pipefail

world_tool=$1 settings=$2 daemon=$3 journey=$4
scripts=$(cd "$(dirname "$0")/scripts" && pwd)
case "$journey" in
media) script=$scripts/setup-media.uiscript passwords=(journey-secret-4821) ;;
trust) script=$scripts/setup-media.uiscript passwords=(journey-secret-4821) then=$scripts/follow-up-trust.uiscript ;;
share) script=$scripts/setup-share.uiscript passwords=(journey-image-7733 journey-share) ;;
*) echo "run-setup-journey: unknown journey $journey" >&2; exit 2 ;;
esac
password=${passwords[0]}
world=$(mktemp -d "${TMPDIR:-/tmp}/kl-journey-XXXXXX")
daemon_err=$world.keelsond.err # outside the world, which is searched for passwords
keelsond_pid=""
source "$(dirname "$0")/../../../tools/secret-service.sh"
cleanup() {
    [ -n "$keelsond_pid" ] && { kill "$keelsond_pid" 2>/dev/null || true; wait "$keelsond_pid" 2>/dev/null || true; }
    stop_secret_service
    rm -rf "$world" "$daemon_err"
}
trap cleanup EXIT
fail() {
    echo "run-setup-journey: $*" >&2
    [ -f "$world/keelson.log" ] && tail -n 30 "$world/keelson.log" >&2
    exit 1
}

# The passwords on standard input (share, station, administrator), never on the command line.
printf '%s\n' journey-share journey-station journey-admin |
    "$world_tool" create-demo "$world" --share-password-file - --station-password-file - \
        --admin-password-file - --step-seconds 0 >/dev/null
start_secret_service || fail "no Secret Service"
export KL_LOG_LEVEL=${KL_LOG_LEVEL:-error}
"$daemon" --world "$world" --foreground 2>"$daemon_err" &
keelsond_pid=$!
for _ in $(seq 200); do
    [ -S "$world/keelsond.sock" ] && break
    sleep 0.05
done
[ -S "$world/keelsond.sock" ] || fail "keelsond did not listen"

[ "$journey" = trust ] && "$world_tool" --world "$world" set-fault keelsond backup 1008 >/dev/null
cd "$scripts"
output=$("$settings" --world "$world" --headless --authorize prompt --script "$(basename "$script")" 2>&1) ||
    fail "the script failed: $output"
if [ -n "${then:-}" ]; then
    # Until keelsond has answered the first backup with its error.
    for _ in $(seq 100); do
        grep -q "<integer>1008</integer>" "$world/daemon/status.plist" 2>/dev/null && break
        sleep 0.1
    done
    more=$("$settings" --world "$world" --headless --authorize prompt --script "$(basename "$then")" 2>&1) ||
        fail "the follow-up script failed: $more"
    output+=$more
fi

# The destination, as the machine preferences keep it.
prefs=$world/prefs/org.keelson.backup.plist
[ -f "$prefs" ] || fail "no machine preferences"
destination_id=$(grep -A1 "<key>DestinationID</key>" "$prefs" | sed -n 's:.*<string>\(.*\)</string>.*:\1:p' | head -n 1)
[ -n "$destination_id" ] || fail "the destination has no ID: $(cat "$prefs")"

# Waits for keelsond's first snapshot in the folder of backups given.
wait_for_snapshot() {
    for _ in $(seq 300); do
        compgen -G "$1/20*" >/dev/null && return 0
        sleep 0.1
    done
    fail "keelsond made no snapshot in $1"
}

case "$journey" in
media | trust)
    grep -q "<string>Backups of Studio</string>" "$prefs" || fail "the destination is not saved: $(cat "$prefs")"
    # The password in the user's keychain, with the item's attributes.
    item=$(secret-tool search --all account "$destination_id" 2>&1) || fail "no keychain item: $item"
    for attribute in "attribute.label = Studio" "attribute.description = Keelson Encryption Password" \
        "attribute.service = Backups of Studio" "attribute.access-group = org.keelson.settings" \
        "attribute.comment = Keelson encryption password for backing up “Studio” to “Backups of Studio”"; do
        [[ "$item" == *"$attribute"* ]] || fail "the keychain item lacks “$attribute”: $item"
    done
    [ "$(secret-tool lookup account "$destination_id")" = "$password" ] || fail "the keychain holds another password"
    wait_for_snapshot "$world/volumes/Backups of Studio/Backups.keelson"
    [ -f "$world/volumes/Media/Films/list.txt" ] || fail "the films on Media are gone"
    ;;
share)
    grep -q "<string>smb://alex@nas.local/Backups</string>" "$prefs" || fail "the destination is not saved: $(cat "$prefs")"
    [ "$(secret-tool lookup account "$destination_id")" = "$password" ] || fail "the keychain holds no recovery password"
    # keelsond mounts the share for the backup and unmounts it afterwards: the image is in the share's store.
    image="$world/network/shares/nas.local/Backups/Studio.slabpack"
    for _ in $(seq 300); do
        compgen -G "$image/Contents/Backups.keelson/20*" >/dev/null && [ ! -d "$world/mounts/Backups" ] && break
        sleep 0.1
    done
    wait_for_snapshot "$image/Contents/Backups.keelson"
    grep -q "Is Encrypted" "$image/Info.plist" || fail "the image has no encryption information"
    ;;
esac

# No password anywhere but in the keychains.
for secret in "${passwords[@]}"; do
    if grep -rqF --exclude-dir=keychain "$secret" "$world" "$daemon_err" || [[ "$output" == *"$secret"* ]]; then
        fail "a password is in a world file or a log"
    fi
done
echo "run-setup-journey: the $journey journey made a destination with a first snapshot"
