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

# One configured local destination on the demo's backup disk, as the pane stores it after setting it up.
write_destination() {
    "$world_tool" --world "$world" add-destination --volume "Keelson Backups" \
        --id 6B1F3C2A-0D4E-4F7A-9C1B-2E3D4F5A6B7C >/dev/null
}

case "$fixture" in
empty) "$world_tool" create "$world" >/dev/null ;;
demo | demo-restricted | with-destination)
    # The passwords on standard input (share, station, administrator), never on the command line.
    printf '%s\n' pane-script-share pane-script-station pane-script-admin |
        "$world_tool" create-demo "$world" --share-password-file - --station-password-file - \
            --admin-password-file - --step-seconds 0 >/dev/null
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
