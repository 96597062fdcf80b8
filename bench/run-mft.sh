#!/usr/bin/env bash
# The master file table reader against its peers, in one run, from a warm page cache: the walk
# over the same tree on ext4 (its best case) and dd of the MFT's own bytes (the read limit).
# Also the memory of a run: its peak RSS over that of a run on an empty image, per entry.
# Not a test: it prints figures and ratios (best of 3 each).
#   bash bench/run-mft.sh [ENTRIES] [PROFILE...]   (default 1000000, profile long)
# The image is made once through ntfs-3g (bench/make_ntfs_image.sh), which is slow.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
bench_args "long" "$@"
bench_build
scan=./build/cli/kestovar-scan
# Wall time to the millisecond (GNU time gives hundredths).
precise() {
    local t0=$EPOCHREALTIME
    "$@" >/dev/null 2>&1 || true
    awk "BEGIN{printf \"%.3f\n\", $EPOCHREALTIME - $t0}"
}
best_of() { for _ in 1 2 3; do precise "$@"; done | best; }
peak_kb() { { /usr/bin/time -f %M "$@" 2>&1 >/dev/null || true; } | tail -n1; }

empty=$(mktemp /tmp/kestovar-bench-empty-XXXXXX.img)
trap 'rm -f "$empty"' EXIT
truncate -s 64M "$empty"
mkntfs -F -Q -q "$empty" 2>/dev/null

for profile in "${profiles[@]}"; do
    bench_tree "$profile" "$entries"
    image=${KESTOVAR_BENCH_NTFS_IMAGE:-/tmp/kestovar-bench-ntfs-$profile-$entries.img}
    if [ ! -f "$image" ]; then
        echo "making $image through ntfs-3g ..."
        bash bench/make_ntfs_image.sh "$image" "$profile" "$entries"
    fi
    # The tree is /tree in the image: the same entries are hits at a threshold this much lower.
    shift_by=$(( ${#tree} - 5 ))
    cat "$image" >/dev/null
    mapfile -t extents < <(/usr/bin/python3 bench/ntfs_mft_extents.py "$image")
    mft_bytes=0
    for e in "${extents[@]}"; do mft_bytes=$(( mft_bytes + ${e#* } )); done
    dd_script=$(mktemp)
    for e in "${extents[@]}"; do
        echo "dd if='$image' of=/dev/null bs=4M iflag=skip_bytes,count_bytes skip=${e% *}" \
             "count=${e#* } status=none" >>"$dd_script"
    done
    dd_s=$(best_of bash "$dd_script")
    rm -f "$dd_script"
    echo "profile $profile: $total entries on ext4 ($tree), image $image, MFT $(( mft_bytes >> 20 )) MiB in ${#extents[@]} runs"
    echo "  dd of the MFT: ${dd_s}s"
    for threshold in "$few" 0; do
        t_img=$(( threshold > shift_by ? threshold - shift_by : 0 ))
        hits_ext4=$({ $scan -q "$threshold" "$tree" || true; } | wc -l)
        hits_mft=$({ $scan -q --ntfs-image="$image" "$t_img" /tree || true; } | wc -l)
        ext4_s=$(best_of $scan -q "$threshold" "$tree")
        mft_s=$(best_of $scan -q --ntfs-image="$image" "$t_img" /tree)
        echo "  threshold $threshold (image $t_img): hits ext4 $hits_ext4, image $hits_mft"
        echo "    walk on ext4 ${ext4_s}s; MFT reader ${mft_s}s: $(ratio "$mft_s" "$dd_s")x the dd," \
             "$(ratio "$ext4_s" "$mft_s")x faster than the walk"
    done
    base_kb=$(peak_kb $scan -q --ntfs-image="$empty" 999999 /)
    run_kb=$(peak_kb $scan -q --ntfs-image="$image" 999999 /)
    one_kb=$(peak_kb taskset -c 0 $scan -q --ntfs-image="$image" 999999 /)
    echo "  memory: peak RSS ${run_kb} KB (one core: ${one_kb} KB) over ${base_kb} KB on an empty image:" \
         "$(( (run_kb - base_kb) * 1024 / total )) bytes per entry ($(( (one_kb - base_kb) * 1024 / total )) on one core)"
    single=$(best_of taskset -c 0 $scan -q --ntfs-image="$image" 999999 /)
    echo "  MFT reader on one core: ${single}s"
    $scan -q --verbose --ntfs-image="$image" 999999 / 2>&1 | grep "read the master" | sed 's/^/  /'
done
