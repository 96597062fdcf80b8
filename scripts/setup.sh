#!/usr/bin/env bash
# Installs whatever Debian packages the build, the window and the tests need and are missing.
set -euo pipefail

packages=(
    build-essential cmake pkg-config
    qtbase5-dev libqt5svg5-dev
    libzip-dev zlib1g-dev
    libgtest-dev googletest
    xvfb xauth
    locales
    python3-docx python3-jsonschema
    libreoffice-writer-nogui
    g++-mingw-w64-x86-64-posix
    wine wine64
    dpkg-dev file lintian desktop-file-utils appstream
    xdotool xclip x11-apps
    strace
    sqlite3
    wixl msitools osslsigncode
    chromium
    libfuse3-dev fuse3
    ntfs-3g
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
