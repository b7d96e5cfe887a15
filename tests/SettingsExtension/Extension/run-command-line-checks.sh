#!/usr/bin/env bash
# keelson-settings's command line as a script meets it: each row is an invocation, its exit status and a text
# that its standard error (the log included) or output must hold, or must not hold (a leading "!").
#   run-command-line-checks.sh KEELSON_WORLD KEELSON_SETTINGS EVENT_FOLDER
set -uo pipefail

world_tool=$1 settings=$2 events=$3
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kl-command-line-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
world=$scratch/world
"$world_tool" create-demo "$world" --step-seconds 0 >/dev/null || {
    echo "run-command-line-checks: no demo world" >&2
    exit 2
}
mkfifo "$scratch/event.fifo"
export KL_LOG_LEVEL=error
failures=0

# check STATUS TEXT [--stdin SCRIPT] ARGUMENTS...
check() {
    local status=$1 text=$2 input=""
    shift 2
    if [ "$1" = --stdin ]; then
        input=$2
        shift 2
    fi
    local got=0
    # A bound on every run: a FIFO or a prompt that blocks must show as a failure, not as a hung test.
    printf '%s' "$input" | timeout 60 "$settings" --world "$world" "$@" >"$scratch/out" 2>"$scratch/err" ||
        got=$?
    local all
    all=$(cat "$scratch/out" "$scratch/err")
    if [ "$got" -ne "$status" ]; then
        echo "FAILED: $* exited with $got, not $status" >&2
        failures=$((failures + 1))
    elif [ "${text:0:1}" = "!" ] && [[ "$all" == *"${text:1}"* ]]; then
        echo "FAILED: $* printed “${text:1}”" >&2
        failures=$((failures + 1))
    elif [ "${text:0:1}" != "!" ] && [[ "$all" != *"$text"* ]]; then
        echo "FAILED: $* did not print “$text”" >&2
        failures=$((failures + 1))
    else
        return 0
    fi
    sed 's/^/    /' "$scratch/err" | tail -n 15 >&2
}

# Requests with nothing else to do: the pane's own log line, and a status a caller can see.
check 1 "Received request for unknown anchor 'Nope'" --headless --reveal Nope
check 1 "--reveal “Nope” names no element" --headless --reveal Nope
check 0 'button "Add Backup Disk…"' --headless --reveal chooseDestination
check 1 "Failed to handle CorvelEvent openParameter, error: " --headless --open-event "$events/undecodable.event"
check 1 "Failed to handle CorvelEvent openParameter, error: " --headless --open-event "$events/array.event"
check 1 "Failed to handle CorvelEvent openParameter, error: " --headless --open-event "$events/empty.event"
check 0 "!Failed to handle CorvelEvent" --headless --open-event "$events/show-settings.event"
check 1 "Received request for unknown anchor 'Nope'" --headless --reveal options --reveal Nope
# Files that are no event are refused before the pane is shown; a FIFO is not waited on.
check 2 "it is not a regular file" --headless --open-event "$scratch/event.fifo"
check 2 "it is not a regular file" --open-event "$scratch/event.fifo"
check 2 "Cannot read the event file “$scratch/missing.event”" --headless --open-event "$scratch/missing.event"
check 2 "Is a directory" --headless --open-event "$scratch"
# With a script the script decides: it can see the refusal in the log.
check 0 "" --stdin $'expect-log "Received request for unknown anchor \'Nope\'"\n' --headless --reveal Nope --script -
# The command line itself.
check 2 "--bogus" --bogus
check 2 "--script needs --headless" --script -
check 2 "not in range" --width 5
check 2 "cannot read the script" --headless --script "$scratch/missing.uiscript"
check 0 "docs/script.md" --help
check 0 'expect-log-count "TEXT" COUNT' --help
# Scripts as a new user writes them.
# (Cancelled at the end: a flow still waiting on a sheet when the program ends is not yet torn down.)
check 0 "" --stdin $'press "Add Backup Disk..."\nexpect-disabled "Set Up Disk..."\nexpect "on \\"Office NAS\\""\npress "Cancel"\n' \
    --headless --script -
check 1 "the closest: “Add Backup Disk…”" --stdin $'press "Add Disk"\n' --headless --script -
check 1 "the seconds must be from 0 to 86400" --stdin $'sleep 1e308\n' --headless --script -
check 1 "!hunter2" --stdin $'signin "alex" "hunter2\n' --headless --script -
check 1 "line 1: signin ********" --stdin $'signin "alex" "hunter2\n' --headless --script -

if [ "$failures" -ne 0 ]; then
    echo "run-command-line-checks: $failures failed" >&2
    exit 1
fi
echo "command-line checks passed"
