#!/usr/bin/env bash
# Benchmarks against GNU find in the same run. Not a test: it prints figures and ratios.
#   bash bench/run.sh [ENTRIES] [PROFILE...]   (default 1000000, profiles short and long)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
bench_args "short long" "$@"
bash scripts/build.sh >/dev/null
export QT_QPA_PLATFORM=offscreen

for profile in "${profiles[@]}"; do
    bench_tree "$profile" "$entries"
    echo "profile $profile: $tree ($total entries, $chars characters, median path $median)"
    for threshold in "$few" 0; do
        find_s=$(for _ in 1 2 3; do seconds sh -c "find '$tree' -mindepth 1 | awk 'length(\$0) > $threshold' >/dev/null"; done | best)
        engine=$(for _ in 1 2 3; do ./build/bench/bench_engine "$tree" "$threshold"; done | sort -t= -k2 -n | head -n1)
        engine_s=$(sed 's/.*engine_seconds=\([0-9.]*\).*/\1/' <<<"$engine")
        echo "  threshold $threshold: find|awk ${find_s}s; engine: $engine; ratio $(ratio "$engine_s" "$find_s")"
        window=$(./build/bench/bench_window "$tree" "$threshold" 2>/dev/null)
        window_s=$(sed 's/.*window_seconds=\([0-9.]*\).*/\1/' <<<"$window")
        echo "  threshold $threshold: window: $window; ratio $(ratio "$window_s" "$find_s")"
    done
done
for rows in 100000 1000000; do
    out=$(mktemp -d)
    echo "reports: $(./build/bench/bench_reports "$rows" "$out")"
    rm -rf "$out"
done
# The report writers on a million long paths, against peers that write the same characters in
# the same run: iconv turning the text from UTF-16 into UTF-8, and gzip -1 deflating the Word
# report's body. Best of 3 each.
long_tree=${KESTOVAR_BENCH_LONG_TREE:-/tmp/kestovar-bench-long-$entries}
if [ -d "$long_tree" ]; then
    out=$(mktemp -d)
    for _ in 1 2 3; do
        rm -f "$out"/bench.*
        ./build/bench/bench_reports 1000000 "$out" "$long_tree"
    done | sort -t= -k5 -n | head -n1 | sed 's/^/reports, long rows: /'
    iconv -f UTF-8 -t UTF-16LE "$out/bench.txt" >"$out/text16"
    unzip -p "$out/bench.docx" word/document.xml >"$out/document.xml"
    iconv_s=$(for _ in 1 2 3; do seconds sh -c "iconv -f UTF-16LE -t UTF-8 '$out/text16' >'$out/peer.txt'"; done | best)
    gzip_s=$(for _ in 1 2 3; do seconds sh -c "gzip -1 <'$out/document.xml' >'$out/peer.gz'"; done | best)
    echo "  peers: iconv UTF-16 to UTF-8 ${iconv_s}s ($(stat -c %s "$out/text16") bytes in); gzip -1 of the body ${gzip_s}s ($(stat -c %s "$out/document.xml") bytes in)"
    rm -rf "$out"
fi
KESTOVAR_BENCH_NO_BUILD=1 bash bench/run-cli.sh "$entries" "${profiles[@]}"
