# Sourced by the benchmark scripts: timing helpers and the benchmark trees.

best() { sort -n | head -n1; }
seconds() { { /usr/bin/time -f %e "$@" 2>&1 >/dev/null || true; } | tail -n1; }
ratio() { awk "BEGIN{printf \"%.2f\", $1/$2}"; }

# bench_args "DEFAULT PROFILES" [ENTRIES] [PROFILE...]: sets `entries` (1000000 unless given) and
# the array `profiles` (the defaults unless some are given), from a script's own arguments.
bench_args() {
    local defaults=$1
    shift
    entries=${1:-1000000}
    shift || true
    profiles=("$@")
    [ ${#profiles[@]} -gt 0 ] || read -r -a profiles <<<"$defaults"
}

# Builds the project, unless the calling benchmark has just built it (KESTOVAR_BENCH_NO_BUILD).
bench_build() {
    [ -n "${KESTOVAR_BENCH_NO_BUILD:-}" ] || bash scripts/build.sh >/dev/null
}

# bench_tree PROFILE ENTRIES: sets `tree` to the profile's tree, making it when it is missing,
# and `total`, `chars`, `median` and `few` from the tree itself: its entries, the characters of
# all its paths, the median path length, and a "few hits" threshold that leaves about 0.2% of
# the paths (a few percent on the short tree, whose lengths bunch).
bench_tree() {
    if [ "$1" = short ]; then
        tree=${KESTOVAR_BENCH_TREE:-/tmp/kestovar-bench-tree-$2}
    else
        tree=${KESTOVAR_BENCH_LONG_TREE:-/tmp/kestovar-bench-$1-$2}
    fi
    if [ ! -d "$tree" ]; then
        echo "making $tree ..."
        /usr/bin/python3 bench/make_tree.py --profile "$1" "$tree" "$2" >/dev/null
    fi
    read -r total chars median few < <(find "$tree" -mindepth 1 | awk '{ print length($0) }' |
        sort -n | awk '{ len[NR] = $1; c += $1 }
            END { print NR, c, len[int((NR + 1) / 2)], len[int(NR * 0.998)] }')
    [ "$1" != short ] || few=$(( ${#tree} + 60 ))
}
