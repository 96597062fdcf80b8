#!/usr/bin/env bash
# Builds the Debian package from build/, checks it (lintian, the desktop entry, the AppStream
# metainfo), installs it on this machine with apt-get, runs the installed kestovar-scan on a
# small tree and removes the package again. Needs root (or sudo) for apt-get.
set -euo pipefail
cd "$(dirname "$0")/.."
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

work=$(mktemp -d)
chmod 755 "$work"
installed=""
cleanup() {
    if [ -n "$installed" ]; then
        DEBIAN_FRONTEND=noninteractive $sudo apt-get purge -y -q kestovar >/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

(cd build && cpack -G DEB -B "$work/out" >/dev/null)
deb=$(ls "$work"/out/kestovar_*.deb)
echo "package: $(basename "$deb")"

# No errors; warnings are printed for whoever reads the log.
if ! report=$(lintian --fail-on error "$deb" 2>&1); then
    echo "$report" >&2
    exit 1
fi
grep -v '^running with root privileges' <<<"$report" || true

dpkg-deb -x "$deb" "$work/root"
desktop-file-validate "$work/root/usr/share/applications/org.kestovar.Kestovar.desktop"
appstreamcli validate --no-net "$work/root/usr/share/metainfo/org.kestovar.Kestovar.metainfo.xml" >/dev/null
for f in usr/bin/kestovar usr/bin/kestovar-scan \
         usr/share/icons/hicolor/scalable/apps/org.kestovar.Kestovar.svg \
         usr/share/icons/hicolor/256x256/apps/org.kestovar.Kestovar.png \
         usr/share/man/man1/kestovar-scan.1.gz usr/share/man/man1/kestovar.1.gz; do
    [ -s "$work/root/$f" ] || { echo "missing from the package: /$f" >&2; exit 1; }
done
file -b "$work/root/usr/share/icons/hicolor/256x256/apps/org.kestovar.Kestovar.png" | grep -q '^PNG image data, 256 x 256'
dpkg-deb -f "$deb" Depends | grep -q 'libqt5core5a' || { echo "no shared library dependencies" >&2; exit 1; }

# Installing system-wide: one run at a time, and never over a package someone installed.
exec 9>/tmp/kestovar-package-test.lock
flock 9
if dpkg-query -W -f='${Status}' kestovar 2>/dev/null | grep -q "install ok installed"; then
    echo "kestovar is already installed on this machine; remove it before this test" >&2
    exit 1
fi
installed=yes
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "$deb" >/dev/null

mkdir -p "$work/tree/sub"
touch "$work/tree/sub/report (1).txt" "$work/tree/a"
set +e
actual=$(cd "$work" && /usr/bin/kestovar-scan -q 5 tree)
rc=$?
set -e
want=$(printf '%s\n' "tree/sub (8 characters)" "tree/a (6 characters)" \
    "tree/sub/report (1).txt (23 characters)")
if [ "$rc" -ne 1 ] || [ "$actual" != "$want" ]; then
    echo "the installed kestovar-scan gave (exit $rc):" >&2
    printf '%s\n' "$actual" >&2
    exit 1
fi
/usr/bin/kestovar-scan --version | grep -q "^kestovar-scan (Kestovar) "
# The manual read whole first: grep -q stops at its first match, and under pipefail the
# SIGPIPE that gzip then gets would fail the check of a manual longer than a pipe holds.
manual=$(gzip -dc /usr/share/man/man1/kestovar-scan.1.gz)
grep -q '^\.SH "EXIT STATUS"' <<<"$manual"
# The schema that the manual names describes what the installed program writes.
(cd "$work" && /usr/bin/kestovar-scan -q --json=scan.jsonl --label=package 5 tree >/dev/null) || [ $? -eq 1 ]
/usr/bin/python3 - "$work/scan.jsonl" <<'PY'
import json, sys
import jsonschema
with open("/usr/share/kestovar/kestovar-scan.schema.json", encoding="utf-8") as f:
    schema = json.load(f)
with open(sys.argv[1], encoding="utf-8") as f:
    records = [json.loads(line) for line in f]
for r in records:
    jsonschema.validate(r, schema, cls=jsonschema.Draft202012Validator)
assert records[0]["record"] == "header" and records[0]["label"] == "package", records[0]
assert len(records) == 4, records
PY
grep -q 'kestovar\\-scan\.schema\.json' <<<"$manual"

DEBIAN_FRONTEND=noninteractive $sudo apt-get purge -y -q kestovar >/dev/null
installed=""
if [ -e /usr/bin/kestovar-scan ] || [ -e /usr/share/applications/org.kestovar.Kestovar.desktop ]; then
    echo "files left after removing the package" >&2
    exit 1
fi
echo "package installed, run and removed"
