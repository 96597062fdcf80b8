#!/usr/bin/env bash
# Makes an NTFS image holding bench/make_tree.py's tree, through ntfs-3g's mount (slow: about
# 3,000 entries a second).  bash bench/make_ntfs_image.sh IMAGE PROFILE ENTRIES [GIGABYTES]
set -euo pipefail
cd "$(dirname "$0")/.."
image=$1 profile=$2 entries=$3 gigabytes=${4:-$(( entries / 250000 + 2 ))}
mnt=$(mktemp -d)
trap 'umount "$mnt" 2>/dev/null || true; rmdir "$mnt"' EXIT
rm -f "$image"
truncate -s "${gigabytes}G" "$image"
mkntfs -F -Q -q "$image" 2>/dev/null
ntfs-3g -o big_writes "$image" "$mnt"
/usr/bin/python3 bench/make_tree.py --profile "$profile" "$mnt/tree" "$entries" >/dev/null
umount "$mnt"
