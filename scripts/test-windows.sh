#!/usr/bin/env bash
# Builds the Windows programs, their zip and their installer (scripts/build-windows.sh: a static
# Qt, zlib and libzip from Debian's sources, cached), signed with a throw-away certificate, then
# checks the signatures and that no build-machine path is left in the programs, and runs the
# Windows suites, the end-to-end tests and the installer test under Wine, in a Wine prefix of
# this run's own.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
cache=${XDG_CACHE_HOME:-$HOME/.cache}/kestovar
prefix=$(mktemp -d /tmp/kestovar-wine-XXXXXX)
signing=$(mktemp -d /tmp/kestovar-signing-XXXXXX)
trap 'WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1 || true; rm -rf "$prefix" "$signing"' EXIT
fail() {
    echo "test-windows: $*" >&2
    exit 1
}

# A self-signed code-signing certificate made for this run, as a password-protected PKCS#12
# file, the way a release certificate is given (README: "Signing a release").
bash scripts/setup.sh
openssl req -x509 -newkey rsa:2048 -nodes -subj "/CN=Kestovar test signing" -days 2 \
    -addext "extendedKeyUsage=codeSigning" -addext "keyUsage=digitalSignature" \
    -keyout "$signing/key.pem" -out "$signing/cert.pem" 2>/dev/null
head -c 24 /dev/urandom | base64 >"$signing/password"
openssl pkcs12 -export -inkey "$signing/key.pem" -in "$signing/cert.pem" \
    -out "$signing/cert.p12" -passout "file:$signing/password"
KESTOVAR_SIGN_CERT=$signing/cert.p12 KESTOVAR_SIGN_PASSWORD_FILE=$signing/password \
    bash scripts/build-windows.sh

version=$(sed -n 's/^project(Kestovar VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
stage=build-win/dist-stage/kestovar-$version-windows-x64
shipped=("$stage/kestovar.exe" "$stage/kestovar-scan.exe")
for f in "${shipped[@]}" "dist/kestovar-$version-x64.msi"; do
    osslsigncode verify -CAfile "$signing/cert.pem" -in "$f" >"$signing/verify.log" 2>&1 ||
        { cat "$signing/verify.log" >&2; fail "the signature of $f does not verify"; }
done
# The check can fail: an unsigned program does not pass it.
if osslsigncode verify -CAfile "$signing/cert.pem" -in build-win/cli/kestovar-scan.exe \
    >/dev/null 2>&1; then
    fail "an unsigned program passed the signature check"
fi
echo "test-windows: both programs and the package are signed and verify"

# No build-machine path in what is shipped: neither the dependency cache (Qt's prefix, its
# sources) nor this source tree.
for f in "${shipped[@]}"; do
    for path in "$cache" "$root" "$HOME/"; do
        if grep -a -q -F "$path" "$f"; then
            grep -a -o -F "$path" "$f" | head -n 3 >&2
            fail "$f holds the build-machine path $path"
        fi
    done
done
echo "test-windows: no build-machine paths in the programs"

export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# A plain locale gives Wine the Western ANSI code page (1252) that the tests expect.
export LANG=C.UTF-8 LC_ALL=C.UTF-8
wineboot -i >/dev/null 2>&1 || true
cd build-win
ctest --output-on-failure "$@"
