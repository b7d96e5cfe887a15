#!/usr/bin/env bash
# The Qt window of keelson-settings on the demo world, without a display:
#   run-window-checks.sh KEELSON_WORLD KEELSON_SETTINGS
# 1. --screenshot writes a PNG and exits;
# 2. with no display at all it renders offscreen, saves a screenshot and prints the screen as text;
# 3. a window (on the offscreen platform) is the only one of its world: a second invocation hands its
#    --reveal and --open-event over through the world's socket (mode 0600) and exits; the window quits
#    cleanly on SIGTERM.
set -euo pipefail

world_tool=$1 settings=$2
world=$(mktemp -d "${TMPDIR:-/tmp}/kl-window-XXXXXX")
window_pid=""
cleanup() {
    [ -n "$window_pid" ] && kill "$window_pid" 2>/dev/null || true
    rm -rf "$world"
}
trap cleanup EXIT
fail() {
    echo "run-window-checks: $*" >&2
    [ -f "$world/keelson.log" ] && tail -n 20 "$world/keelson.log" >&2
    exit 1
}
# The passwords on standard input (share, station, administrator), never on the command line.
printf '%s\n' window-share window-station window-admin |
    "$world_tool" create-demo "$world" --share-password-file - --station-password-file - \
        --admin-password-file - --step-seconds 0 >/dev/null
export KL_LOG_LEVEL=error

# 1. The screenshot.
QT_QPA_PLATFORM=offscreen "$settings" --world "$world" --screenshot "$world/shot.png" || fail "--screenshot failed"
[ "$(head -c 8 "$world/shot.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "no PNG written"

# 2. No display at all.
output=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$settings" --world "$world") || fail "offscreen run failed"
for text in "no display, so the pane was rendered offscreen" "Screenshot: $world/keelson-settings.png" \
    "window 1" '"Keelson"' 'button "Add Backup Disk…"'; do
    [[ "$output" == *"$text"* ]] || fail "the offscreen run did not print “$text”: $output"
done
[ -s "$world/keelson-settings.png" ] || fail "the offscreen run saved no screenshot"

# 3. One window per world.
QT_QPA_PLATFORM=offscreen KL_LOG_LEVEL=info "$settings" --world "$world" &
window_pid=$!
socket=$world/keelson-settings.sock
for _ in $(seq 200); do
    [ -S "$socket" ] && break
    kill -0 "$window_pid" 2>/dev/null || fail "the window ended early"
    sleep 0.05
done
[ -S "$socket" ] || fail "the window made no instance socket"
[ "$(stat -c %a "$socket")" = 600 ] || fail "the instance socket is not private: $(stat -c %a "$socket")"

second=$(QT_QPA_PLATFORM=offscreen "$settings" --world "$world" --reveal NoSuchAnchor --reveal options) ||
    fail "the second invocation failed"
[[ "$second" == *"handed over"* ]] || fail "the second invocation did not hand over: $second"
for _ in $(seq 200); do
    grep -q "Received request for unknown anchor 'NoSuchAnchor'" "$world/keelson.log" && break
    sleep 0.05
done
grep -q "Received request for unknown anchor 'NoSuchAnchor'" "$world/keelson.log" ||
    fail "the window did not get the handed-over request"

# A host event from another program reaches the running window: setting up the demo's Media disk starts
# with the administrator's authorization.
media=$("$world_tool" --world "$world" show | awk '/“Media”/ { getline; print $2; exit }')
[ -n "$media" ] || fail "the demo has no “Media” volume"
cat >"$world/media.event" <<EVENT
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict><key>Event</key><string>SetUp</string><key>VolumeID</key><string>$media</string></dict>
</plist>
EVENT
# Taking the event up clears it before its flow starts, which runs the host-event task once more.
idle="No pending corvel event to handle"
before=$(grep -c "$idle" "$world/keelson.log" || true)
second=$(QT_QPA_PLATFORM=offscreen "$settings" --world "$world" --open-event "$world/media.event") ||
    fail "the second invocation with an event failed"
[[ "$second" == *"handed over"* ]] || fail "the event was not handed over: $second"
for _ in $(seq 200); do
    [ "$(grep -c "$idle" "$world/keelson.log")" -gt "$before" ] && break
    sleep 0.05
done
[ "$(grep -c "$idle" "$world/keelson.log")" -gt "$before" ] || fail "the window did not take up the handed-over event"

kill -TERM "$window_pid"
status=0
wait "$window_pid" || status=$?
window_pid=""
[ "$status" -eq 0 ] || fail "the window ended with status $status on SIGTERM"
[ ! -e "$socket" ] || fail "the instance socket was left behind"
grep -q "didUnselect" "$world/keelson.log" || fail "the pane was not left when the window closed"
# The handed-over set-up was waiting for the administrator when the window closed.
grep -q "An authorization request was dropped without an answer" "$world/keelson.log" ||
    fail "the handed-over set-up did not ask for authorization"
echo "window checks passed"
