#!/usr/bin/env bash
# Builds the Windows program: a static Qt, zlib and libzip cross-built from Debian's own source
# packages into a cache outside the work tree (once per machine and version), then kestovar.exe
# with the same CMake project in build-win/, and dist/kestovar-VERSION-windows-x64.zip.
#
#   scripts/build-windows.sh          dependencies, the program and its test programs, the zip
#   scripts/build-windows.sh --deps   only the cached dependencies
#
# The cache lives in ${XDG_CACHE_HOME:-~/.cache}/kestovar; KESTOVAR_JOBS sets the parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

only_deps=0
[ "${1:-}" = "--deps" ] && only_deps=1

jobs=${KESTOVAR_JOBS:-$(nproc)}
cache=${XDG_CACHE_HOME:-$HOME/.cache}/kestovar
triplet=x86_64-w64-mingw32

# Bump a recipe number when the way a dependency is built changes: the cache key changes with it.
qt_version=5.15.8
qt_recipe=3
zlib_recipe=2
libzip_recipe=2

qt_prefix=$cache/qt-$qt_version-win64-static-r$qt_recipe
# What the programs record as Qt's prefix instead of the cache's real path.
qt_neutral_prefix=C:/Qt/$qt_version-static
deps_prefix=$cache/deps-win64-static-zlib-r$zlib_recipe-libzip-r$libzip_recipe
work=$cache/work

fail() {
    echo "build-windows: $*" >&2
    exit 1
}

# The posix-thread MinGW compilers under the plain names that Qt's mkspec calls.
toolbin=$cache/toolchain/bin
setup_toolchain() {
    mkdir -p "$toolbin"
    local tool
    for tool in gcc g++ c++ cpp gcc-ar gcc-nm gcc-ranlib; do
        command -v "$triplet-$tool-posix" >/dev/null ||
            fail "$triplet-$tool-posix is missing (run scripts/setup.sh)"
        ln -sf "$(command -v "$triplet-$tool-posix")" "$toolbin/$triplet-$tool"
    done
    export PATH=$toolbin:$PATH
}

# A private apt configuration whose only sources are the deb-src twins of this machine's own
# Debian entries, so that `apt-get source` works without touching the system's apt state.
aptdir=$cache/apt
apt_opts=()
setup_apt() {
    [ ${#apt_opts[@]} -eq 0 ] || return 0
    command -v dpkg-source >/dev/null || fail "dpkg-source is missing (dpkg-dev; run scripts/setup.sh)"
    rm -rf "$aptdir/sources.list.d"
    mkdir -p "$aptdir/sources.list.d" "$aptdir/lists/partial" "$aptdir/cache/archives/partial"
    : >"$aptdir/sources.list"
    if [ -f /etc/apt/sources.list ]; then
        sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list >"$aptdir/sources.list"
    fi
    local f
    for f in /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        case "$f" in
        *.sources) sed 's/^Types:.*/Types: deb-src/' "$f" >"$aptdir/sources.list.d/$(basename "$f")" ;;
        *.list) sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >>"$aptdir/sources.list" ;;
        esac
    done
    apt_opts=(
        -o "Dir::Etc::SourceList=$aptdir/sources.list"
        -o "Dir::Etc::SourceParts=$aptdir/sources.list.d"
        -o "Dir::State::Lists=$aptdir/lists"
        -o "Dir::Cache=$aptdir/cache"
        -o "APT::Sandbox::User=$(id -un)"
    )
    echo "build-windows: reading Debian's source indexes" >&2
    apt-get "${apt_opts[@]}" -q update >"$aptdir/update.log" 2>&1 ||
        { cat "$aptdir/update.log" >&2; fail "apt-get update for the source indexes failed"; }
}

# fetch_source PACKAGE: unpacks Debian's source package into $work/PACKAGE and prints its directory.
fetch_source() {
    local pkg=$1
    rm -rf "$work/$pkg"
    mkdir -p "$work/$pkg"
    # A version listed in an index can still be missing from its archive (the security archive
    # may drop a superseded source), so every listed version is tried, newest first.
    local versions version fetched=0
    versions=$(apt-cache "${apt_opts[@]}" madison "$pkg" | awk -F'|' '{gsub(/ /, "", $2); print $2}' |
        sort -u -r -V)
    [ -n "$versions" ] || fail "Debian source package $pkg is not in this machine's Debian sources"
    : >"$work/$pkg.fetch.log"
    for version in $versions; do
        echo "build-windows: fetching Debian source package $pkg $version" >&2
        if (cd "$work/$pkg" && apt-get "${apt_opts[@]}" -q source "$pkg=$version") \
            >>"$work/$pkg.fetch.log" 2>&1; then
            fetched=1
            echo "$version" >"$work/$pkg.version"
            break
        fi
        rm -rf "${work:?}/$pkg"/*
    done
    [ "$fetched" -eq 1 ] ||
        { cat "$work/$pkg.fetch.log" >&2; fail "cannot fetch Debian source package $pkg (see above)"; }
    local dir
    dir=$(find "$work/$pkg" -mindepth 1 -maxdepth 1 -type d | head -n 1)
    [ -n "$dir" ] || fail "source package $pkg unpacked to nothing"
    echo "$dir"
}

# keep_notice PACKAGE SOURCE_DIR PREFIX: the Debian source package's copyright file and version
# go into the prefix, for the programs' third-party notices.
keep_notice() {
    install -D -m 644 "$2/debian/copyright" "$3/share/debian/$1.copyright"
    install -D -m 644 "$work/$1.version" "$3/share/debian/$1.version"
}

build_qt() {
    [ -f "$qt_prefix/.complete" ] && return 0
    setup_apt
    local src log=$work/qt-build.log
    src=$(fetch_source qtbase-opensource-src)
    case "$(basename "$src")" in
    qtbase-opensource-src-$qt_version*) ;;
    *) fail "Debian's qtbase-opensource-src is $(basename "$src"), this script builds Qt $qt_version" ;;
    esac
    # Our fixes to Qt, on top of Debian's own patches.
    local fix
    for fix in "$root"/scripts/qt-patches/*.patch; do
        patch -d "$src" -p1 --forward --quiet <"$fix" || fail "$(basename "$fix") does not apply to Qt $qt_version"
    done
    echo "build-windows: building static Qt $qt_version for Windows (log: $log)"
    rm -rf "$qt_prefix" "$work/qt-build"
    mkdir -p "$work/qt-build"
    (
        cd "$work/qt-build"
        # MAKEFLAGS: configure builds qmake with a plain make.
        # The programs carry Qt's prefix (qt_prfxpath) and some of its source file names: a
        # neutral prefix stands in for the cache (-extprefix is where it really goes) and the
        # source and build folders are mapped away, so that no build-machine path is embedded.
        MAKEFLAGS=-j$jobs "$src/configure" -prefix "$qt_neutral_prefix" -extprefix "$qt_prefix" \
            -xplatform win32-g++ -device-option CROSS_COMPILE=$triplet- \
            -static -static-runtime -release -opensource -confirm-license \
            -nomake examples -nomake tests \
            -no-opengl -no-direct2d -no-dbus -no-icu \
            -no-feature-sql -no-feature-network -no-feature-concurrent -no-feature-xml \
            -no-feature-tabletevent \
            -qt-zlib -qt-libpng -qt-libjpeg -qt-pcre -qt-freetype -qt-harfbuzz \
            "QMAKE_CFLAGS+=-ffile-prefix-map=$work=." "QMAKE_CXXFLAGS+=-ffile-prefix-map=$work=." &&
            make -j"$jobs" &&
            make install
    ) >"$log" 2>&1 || { tail -n 40 "$log" >&2; fail "Qt $qt_version (qtbase-opensource-src) failed to build; see $log"; }
    keep_notice qtbase-opensource-src "$src" "$qt_prefix"
    touch "$qt_prefix/.complete"
    rm -rf "$work/qt-build" "$work/qtbase-opensource-src"
}

build_zlib_libzip() {
    [ -f "$deps_prefix/.complete" ] && return 0
    setup_apt
    local src log
    rm -rf "$deps_prefix"
    mkdir -p "$deps_prefix"

    src=$(fetch_source zlib)
    log=$work/zlib-build.log
    echo "build-windows: building zlib (log: $log)"
    (
        cd "$src"
        CHOST=$triplet CC=$triplet-gcc AR=$triplet-ar RANLIB=$triplet-ranlib CFLAGS=-O2 \
            ./configure --static --prefix="$deps_prefix" &&
            make -j"$jobs" libz.a &&
            install -D -m 644 libz.a "$deps_prefix/lib/libz.a" &&
            install -D -m 644 zlib.h "$deps_prefix/include/zlib.h" &&
            install -D -m 644 zconf.h "$deps_prefix/include/zconf.h"
    ) >"$log" 2>&1 || { tail -n 40 "$log" >&2; fail "zlib failed to build; see $log"; }
    keep_notice zlib "$src" "$deps_prefix"

    src=$(fetch_source libzip)
    log=$work/libzip-build.log
    echo "build-windows: building libzip (log: $log)"
    (
        cmake -S "$src" -B "$work/libzip-build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
            -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps_prefix" \
            -DZLIB_INCLUDE_DIR="$deps_prefix/include" -DZLIB_LIBRARY="$deps_prefix/lib/libz.a" \
            -DBUILD_SHARED_LIBS=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
            -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF \
            -DENABLE_WINDOWS_CRYPTO=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF \
            -DBUILD_DOC=OFF &&
            cmake --build "$work/libzip-build" -j"$jobs" &&
            cmake --install "$work/libzip-build"
    ) >"$log" 2>&1 || { tail -n 40 "$log" >&2; fail "libzip failed to build; see $log"; }
    keep_notice libzip "$src" "$deps_prefix"
    touch "$deps_prefix/.complete"
    rm -rf "$work/zlib" "$work/libzip" "$work/libzip-build"
}

bash scripts/setup.sh
mkdir -p "$work"
# One build of the cache at a time; a second run waits and then finds it complete.
exec 9>"$cache/.lock"
flock 9
setup_toolchain
build_zlib_libzip
build_qt
exec 9>&-
[ "$only_deps" -eq 1 ] && exit 0

# The same CMake project as on Linux, against the cached static Qt, zlib and libzip. A build
# folder configured against other prefixes (an older recipe) would keep finding those through
# its CMake cache, so it is started afresh.
deps_stamp="$qt_prefix;$deps_prefix"
if [ -d build-win ] && [ "$(cat build-win/.kestovar-deps 2>/dev/null)" != "$deps_stamp" ]; then
    rm -rf build-win
fi
mkdir -p build-win
echo "$deps_stamp" >build-win/.kestovar-deps
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTOVAR_WITH_QT=ON -DCMAKE_PREFIX_PATH="$qt_prefix;$deps_prefix" \
    -DKESTOVAR_NOTICE_DIRS="$qt_prefix/share/debian;$deps_prefix/share/debian" >/dev/null
cmake --build build-win -j"$jobs"
cmake --build build-win --target dist
