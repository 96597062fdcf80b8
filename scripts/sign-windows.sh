#!/usr/bin/env bash
# Signs Windows programs and installer packages in place with osslsigncode (Authenticode),
# when a code-signing certificate is given through the environment; otherwise does nothing.
#
#   scripts/sign-windows.sh FILE...
#
#   KESTOVAR_SIGN_CERT           the certificate: a PKCS#12 file (.pfx, .p12), or a PEM
#                                certificate chain when KESTOVAR_SIGN_KEY is given too
#   KESTOVAR_SIGN_KEY            the PEM private key of a PEM certificate (optional)
#   KESTOVAR_SIGN_PASSWORD_FILE  a file whose first line is the PKCS#12 or key password
#                                (optional; read by osslsigncode, never put on a command line)
#   KESTOVAR_SIGN_TIMESTAMP_URL  an RFC 3161 time-stamping server (optional). Without it the
#                                signature has no timestamp and stops being valid when the
#                                certificate expires: give one for every release.
set -euo pipefail

cert=${KESTOVAR_SIGN_CERT:-}
if [ -z "$cert" ]; then
    echo "sign-windows: KESTOVAR_SIGN_CERT is not set; $* left unsigned" >&2
    exit 0
fi
fail() {
    echo "sign-windows: $*" >&2
    exit 1
}
command -v osslsigncode >/dev/null || fail "osslsigncode is missing (run scripts/setup.sh)"
[ -r "$cert" ] || fail "cannot read the certificate $cert"

args=()
if [ -n "${KESTOVAR_SIGN_KEY:-}" ]; then
    [ -r "$KESTOVAR_SIGN_KEY" ] || fail "cannot read the key $KESTOVAR_SIGN_KEY"
    args+=(-certs "$cert" -key "$KESTOVAR_SIGN_KEY")
else
    args+=(-pkcs12 "$cert")
fi
if [ -n "${KESTOVAR_SIGN_PASSWORD_FILE:-}" ]; then
    [ -r "$KESTOVAR_SIGN_PASSWORD_FILE" ] ||
        fail "cannot read the password file $KESTOVAR_SIGN_PASSWORD_FILE"
    args+=(-readpass "$KESTOVAR_SIGN_PASSWORD_FILE")
fi
if [ -n "${KESTOVAR_SIGN_TIMESTAMP_URL:-}" ]; then
    args+=(-ts "$KESTOVAR_SIGN_TIMESTAMP_URL")
else
    echo "sign-windows: KESTOVAR_SIGN_TIMESTAMP_URL is not set; signing without a timestamp" >&2
fi

for file in "$@"; do
    signed=$(mktemp "$file.signing-XXXXXX")
    rm -f "$signed"
    if ! osslsigncode sign "${args[@]}" -h sha256 -n "Kestovar" -in "$file" -out "$signed" \
        >"$signed.log" 2>&1; then
        cat "$signed.log" >&2
        rm -f "$signed" "$signed.log"
        fail "signing $file failed"
    fi
    rm -f "$signed.log"
    mv -f "$signed" "$file"
    echo "sign-windows: signed $file"
done
