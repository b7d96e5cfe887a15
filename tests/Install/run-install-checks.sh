#!/usr/bin/env bash
# What `cmake --install` puts where, and whether a desktop would take it:
#   run-install-checks.sh BUILD_DIR SOURCE_DIR PREFIX
# 1. installs the build into a temporary DESTDIR and compares what is there with what a package holds;
# 2. checks the desktop entry, the AppStream metadata, the polkit action and the systemd units with their
#    own validators (each missing one is named; systemd-analyze needs no running systemd);
# 3. runs the installed programs: as root, in a mount namespace of its own where the build tree's
#    catalogs and the source tree's help page are hidden, the installed keelson-settings speaks German from
#    the installed catalog and opens the installed help page.
set -euo pipefail

build=$1 source=$2 prefix=$3
stage=$(mktemp -d "${TMPDIR:-/tmp}/kl-install-XXXXXX")
trap 'rm -rf "$stage"' EXIT
fail() {
    echo "run-install-checks: $*" >&2
    exit 1
}

DESTDIR=$stage/root cmake --install "$build" >"$stage/install.log" 2>&1 || {
    cat "$stage/install.log" >&2
    fail "cmake --install failed"
}
root=$stage/root$prefix
[ -d "$root" ] || fail "nothing was installed under $prefix"

# 1. The layout: exactly these files, nothing of the tests, benchmarks or the gallery.
expected=(
    bin/keelson-settings bin/keelsond bin/keelson-world libexec/keelson/keelson-smbfs
    share/applications/org.keelson.settings.desktop
    share/metainfo/org.keelson.settings.metainfo.xml
    share/icons/hicolor/scalable/apps/org.keelson.settings.svg
    share/polkit-1/actions/org.keelson.settings.policy
    lib/systemd/system/keelsond.service lib/systemd/system/keelsond.socket
    share/doc/keelson/README.md
)
for po in "$source"/po/*.po; do
    expected+=("share/locale/$(basename "$po" .po)/LC_MESSAGES/keelson-settings.mo")
done
while IFS= read -r page; do
    expected+=("share/keelson-settings/help/$page")
done < <(cd "$source/docs/help" && find . -type f -printf '%P\n')
while IFS= read -r doc; do
    expected+=("share/doc/keelson/docs/$doc")
done < <(cd "$source/docs" && find . -path ./help -prune -o -type f -printf '%P\n')
printf '%s\n' "${expected[@]}" | sort >"$stage/expected"
(cd "$root" && find . -type f -printf '%P\n' -o -type l -printf '%P\n' | sort) >"$stage/installed"
outside=$(find "$stage/root" -type f ! -path "$root/*")
[ -z "$outside" ] || fail "files outside $prefix: $outside"
diff -u "$stage/expected" "$stage/installed" >"$stage/layout.diff" ||
    fail "the installed files differ from the expected ones (- missing, + extra):
$(cat "$stage/layout.diff")"
for program in keelson-settings keelsond keelson-world; do
    [ -x "$root/bin/$program" ] || fail "bin/$program is not executable"
    "$root/bin/$program" --help >/dev/null || fail "the installed $program --help failed"
done
[ "$(stat -c %a "$root/share/polkit-1/actions/org.keelson.settings.policy")" = 644 ] ||
    fail "the polkit action is not 0644"

# The units run the installed daemon on this machine, on the socket the pane connects to.
service=$root/lib/systemd/system/keelsond.service socket=$root/lib/systemd/system/keelsond.socket
grep -qx "ExecStart=$prefix/bin/keelsond --machine --foreground" "$service" ||
    fail "keelsond.service does not start $prefix/bin/keelsond --machine: $(grep ExecStart "$service")"
grep -qx "ListenStream=/run/keelsond.sock" "$socket" || fail "keelsond.socket does not listen on /run/keelsond.sock"
! grep -qi "world" "$service" "$socket" || fail "a unit still speaks of a world: $(grep -i world "$service" "$socket")"
grep -o 'file://[^ ]*' "$service" "$socket" | sed 's|^[^:]*:file://||' | while read -r page; do
    [ -f "$stage/root$page" ] || fail "a unit's Documentation= names $page, which is not installed"
done

# 2. The validators.
missing=()
if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$root/share/applications/org.keelson.settings.desktop" >"$stage/desktop.log" 2>&1 ||
        fail "desktop-file-validate: $(cat "$stage/desktop.log")"
else
    missing+=(desktop-file-validate)
fi
if command -v appstreamcli >/dev/null; then
    appstreamcli validate --no-net --pedantic "$root/share/metainfo/org.keelson.settings.metainfo.xml" \
        >"$stage/metainfo.log" 2>&1 || fail "appstreamcli validate: $(cat "$stage/metainfo.log")"
    # The tree as a software centre reads it: the metadata's desktop entry and its icon are there.
    appstreamcli validate-tree --no-net "$stage/root" >"$stage/tree.log" 2>&1 ||
        fail "appstreamcli validate-tree: $(cat "$stage/tree.log")"
else
    missing+=(appstreamcli)
fi
dtd=/usr/share/polkit-1/policyconfig-1.dtd
if command -v xmllint >/dev/null && [ -f "$dtd" ]; then
    xmllint --noout --dtdvalid "$dtd" "$root/share/polkit-1/actions/org.keelson.settings.policy" \
        >"$stage/policy.log" 2>&1 || fail "the polkit action does not follow $dtd: $(cat "$stage/policy.log")"
else
    missing+=("xmllint with $dtd")
fi
if command -v systemd-analyze >/dev/null; then
    # Offline, against the machine's own targets; the copies start the staged keelsond, which verify
    # checks is there and executable.
    mkdir -p "$stage/units"
    for unit in keelsond.service keelsond.socket; do
        sed "s|$prefix/bin/keelsond|$root/bin/keelsond|" "$root/lib/systemd/system/$unit" >"$stage/units/$unit"
    done
    SYSTEMD_LOG_LEVEL=notice systemd-analyze verify "$stage/units/keelsond.socket" \
        "$stage/units/keelsond.service" >"$stage/units.log" 2>&1 || fail "systemd-analyze verify: $(cat "$stage/units.log")"
    [ ! -s "$stage/units.log" ] || fail "systemd-analyze verify warned: $(cat "$stage/units.log")"
else
    missing+=(systemd-analyze)
fi
[ ${#missing[@]} -eq 0 ] || fail "not installed, so not checked: ${missing[*]} (./dev installs them)"

# 3. The installed programs find their own catalogs and help page.
if [ "$(id -u)" -ne 0 ] || ! unshare --mount --propagation private true 2>/dev/null; then
    echo "run-install-checks: the installed programs' own catalogs and help page need root and unshare" \
        "(to hide the build tree's); checked the layout only"
    exit 0
fi
mkdir -p "$stage/bin"
# The desktop's opener, as the help button starts it: it only says what it was asked to open.
cat >"$stage/bin/xdg-open" <<OPENER
#!/bin/sh
printf '%s\n' "\$1" >"$stage/opened"
OPENER
chmod +x "$stage/bin/xdg-open"
printf '%s\n' share station admin |
    "$root/bin/keelson-world" create-demo "$stage/world" --share-password-file - --station-password-file - \
        --admin-password-file - --step-seconds 0 >/dev/null || fail "the installed keelson-world made no world"
# German on screen, and the help button, which opens the page through the desktop's opener.
cat >"$stage/help.uiscript" <<'SCRIPT'
expect "Backup-Volume hinzufügen …"
press "Hilfe"
sleep 1
SCRIPT
hidden=("$build/locale" "$source/docs/help")
# shellcheck disable=SC2016
unshare --mount --propagation private env PATH="$stage/bin:$PATH" KL_LOG_LEVEL=error LANG=de_DE.UTF-8 \
    LANGUAGE=de bash -c '
    for folder in "${@:4}"; do mount -t tmpfs -o ro,size=4k none "$folder" || exit 3; done
    "$1/bin/keelson-settings" --world "$2" --headless --script "$3"
' run "$root" "$stage/world" "$stage/help.uiscript" "${hidden[@]}" >"$stage/german.txt" 2>&1 ||
    fail "the installed keelson-settings, with the build tree's catalogs and help page hidden, did not speak
German or press its help button: $(cat "$stage/german.txt")"
[ -f "$stage/opened" ] || fail "the help button opened nothing: $(cat "$stage/german.txt")"
[ "$(cat "$stage/opened")" = "file://$root/share/keelson-settings/help/index.html#settings-pane" ] ||
    fail "the help button opened $(cat "$stage/opened"), not the installed help page"
echo "run-install-checks: $(wc -l <"$stage/installed") files under $prefix; validators and the installed programs agree"
