# Sourced by ./dev and by tests: a private Secret Service for one run.
#   secret_service_running   whether the session bus has one
#   start_secret_service     starts a session bus of its own and gnome-keyring on it; sets secrets_dir,
#                            bus_pid, keyring_pid and exports DBUS_SESSION_BUS_ADDRESS
#   stop_secret_service      ends both and removes the folder
# shellcheck shell=bash

secret_service_running() {
    [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || return 1
    local reply
    reply=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.ListActivatableNames 2>/dev/null; dbus-send --session --print-reply \
        --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.ListNames 2>/dev/null) || true
    [[ "$reply" == *'"org.freedesktop.secrets"'* ]]
}

# A private session bus with gnome-keyring on it, for this run only: its folder (and what was stored in
# it) goes when the run ends. The login keyring is unlocked with an empty password so that no prompt asks.
start_secret_service() {
    secrets_dir=$(mktemp -d "${TMPDIR:-/tmp}/keelson-secrets-XXXXXX")
    mkdir -p "$secrets_dir"/{home,data,config,cache,run}
    chmod 700 "$secrets_dir/run"
    cat >"$secrets_dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=$secrets_dir</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>
CONF
    local address_file=$secrets_dir/address
    dbus-daemon --config-file="$secrets_dir/bus.conf" --nofork --print-address=1 >"$address_file" \
        2>"$secrets_dir/bus.log" &
    bus_pid=$!
    local attempt
    for attempt in $(seq 100); do
        [ -s "$address_file" ] && break
        sleep 0.05
    done
    export DBUS_SESSION_BUS_ADDRESS
    DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$address_file")
    [ -n "$DBUS_SESSION_BUS_ADDRESS" ] || { echo "dev: dbus-daemon printed no address" >&2; return 1; }
    echo "" | HOME=$secrets_dir/home XDG_DATA_HOME=$secrets_dir/data XDG_CONFIG_HOME=$secrets_dir/config \
        XDG_CACHE_HOME=$secrets_dir/cache XDG_RUNTIME_DIR=$secrets_dir/run \
        gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
    keyring_pid=$!
    for attempt in $(seq 200); do
        dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
            org.freedesktop.Secret.Service.ReadAlias string:default 2>/dev/null |
            grep -q /org/freedesktop/secrets/collection/ && return 0
        sleep 0.05
    done
    echo "dev: gnome-keyring-daemon did not offer an unlocked login keyring" >&2
    return 1
}

stop_secret_service() {
    local pid
    for pid in ${keyring_pid:-} ${bus_pid:-}; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    [ -n "${secrets_dir:-}" ] && rm -rf "$secrets_dir"
    keyring_pid="" bus_pid="" secrets_dir=""
}
