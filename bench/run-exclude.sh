#!/usr/bin/env bash
# What leaving things out costs: kestovar-scan with 20 --exclude patterns that match nothing
# beside the same run without them, and GNU find pruning the same 20 names beside find
# without them, in the same run. Not a test: it prints figures and ratios.
#   bash bench/run-exclude.sh [ENTRIES] [PROFILE...]   (default 1000000, profile long)
# Runs alternate, best of seven each, in wall time and in processor time (user + system, all
# threads): the walk's listers make wall time swing with the machine's load, while the work
# that matching adds shows in processor time. "names" are patterns without a '/' (matched on the name
# alone, the listers too); "paths" mixes in patterns with a '/', which need the path from the
# operand and so make the walk list on its own thread.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
bench_args "long" "$@"
bench_build
scan=./build/cli/kestovar-scan

names=(.snapshot/ ~snapshot/ '$RECYCLE.BIN' 'System Volume Information' DfsrPrivate
       node_modules/ .git/ .svn/ __pycache__/ '*.bak' '*.tmp' '~$*' '[Tt]humbs.db' .DS_Store
       '*.swp' 'desktop.ini' '.Trash-*' 'lost+found' '*.partial' '@eaDir')
paths=("${names[@]:0:15}" 'dept/old-archive' '/scratch' '**/cache/tmp' 'a/**/b' 'x/*/y')

exclude_args() { local p; for p in "$@"; do printf -- '--exclude=%s\0' "$p"; done; }
find_prune() { local p; for p in "$@"; do printf -- '-name\0%s\0-prune\0-o\0' "${p%/}"; done; }

for profile in "${profiles[@]}"; do
    bench_tree "$profile" "$entries"
    echo "profile $profile: $tree ($total entries), threshold $few"
    declare -A t=() c=()
    for _ in 1 2 3 4 5 6 7; do
        for run in none names paths find find20; do
            case $run in
            none) cmd=("$scan" -q "$few" "$tree") ;;
            names) mapfile -d '' a < <(exclude_args "${names[@]}"); cmd=("$scan" -q "${a[@]}" "$few" "$tree") ;;
            paths) mapfile -d '' a < <(exclude_args "${paths[@]}"); cmd=("$scan" -q "${a[@]}" "$few" "$tree") ;;
            find) cmd=(find "$tree" -mindepth 1 -print) ;;
            find20) mapfile -d '' a < <(find_prune "${names[@]}"); cmd=(find "$tree" -mindepth 1 "${a[@]}" -print) ;;
            esac
            read -r s cpu < <({ /usr/bin/time -f '%e %U %S' "${cmd[@]}" 2>&1 >/dev/null || true; } |
                tail -n1 | awk '{ print $1, $2 + $3 }')
            t[$run]="${t[$run]:-} $s"
            c[$run]="${c[$run]:-} $cpu"
        done
    done
    b() { tr ' ' '\n' <<<"${t[$1]}" | grep . | best; }
    p() { tr ' ' '\n' <<<"${c[$1]}" | grep . | best; }
    for m in b p; do
        [ $m = b ] && echo "  wall time:" || echo "  processor time:"
        echo "    kestovar-scan: none $($m none)s; 20 name patterns $($m names)s," \
             "ratio $(ratio "$($m names)" "$($m none)"); 15 name + 5 path patterns $($m paths)s," \
             "ratio $(ratio "$($m paths)" "$($m none)")"
        echo "    GNU find: none $($m find)s; 20 -name -prune $($m find20)s," \
             "ratio $(ratio "$($m find20)" "$($m find)")"
    done
    unset t c
done
