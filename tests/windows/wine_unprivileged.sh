#!/bin/sh
# Runs a Windows test program under Wine as user nobody, in a Wine prefix of its own: Wine keeps
# the read-only attribute in the file's permission bits, which root ignores. The program is
# copied into that prefix's folder, so it runs wherever the build tree is.
# wine_unprivileged.sh PROGRAM.exe [ARGS...]
set -eu
dir=$(mktemp -d /tmp/kestovar-wine-nobody-XXXXXX)
trap 'rm -rf "$dir"' EXIT
cp "$1" "$dir/"
program="$dir/$(basename "$1")"
shift
drop=""
if [ "$(id -u)" -eq 0 ]; then
    chown -R 65534:65534 "$dir"
    drop="setpriv --reuid=65534 --regid=65534 --clear-groups"
fi
rc=0
$drop env HOME="$dir" WINEPREFIX="$dir/prefix" sh -c '
    [ "$(id -u)" -ne 0 ] || { echo "could not drop to user nobody" >&2; exit 1; }
    wineboot -i >/dev/null 2>&1 || true
    cd "$HOME" && wine "$@"
    rc=$?
    wineserver -k >/dev/null 2>&1 || true
    exit $rc' sh "$program" "$@" || rc=$?
exit $rc
