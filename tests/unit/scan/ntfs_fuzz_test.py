"""Runs the damaged-image fuzzer for a bounded time (KESTOVAR_FUZZ_SECONDS, 45 by default) after
replaying every kept case in data/ntfs_cases. An input that crashes is copied next to the build
as a new case, to be kept in data/ntfs_cases."""
import glob
import lzma
import os
import shutil
import subprocess
import sys
import tempfile

fuzz, data = sys.argv[1], sys.argv[2]
seconds = os.environ.get("KESTOVAR_FUZZ_SECONDS", "45")
seed = os.environ.get("KESTOVAR_FUZZ_SEED", str(int.from_bytes(os.urandom(4), "little")))
with tempfile.TemporaryDirectory() as tmp:
    image = os.path.join(tmp, "seed.img")
    with lzma.open(os.path.join(data, "ntfs_seed.img.xz")) as src, open(image, "wb") as dst:
        shutil.copyfileobj(src, dst)
    last = os.path.join(tmp, "last.txt")
    cases = sorted(glob.glob(os.path.join(data, "ntfs_cases", "*.txt")))
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1:abort_on_error=0",
               UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")
    print("seed", seed, "for", seconds, "s, after", len(cases), "kept cases", flush=True)
    try:
        r = subprocess.run([fuzz, image, seconds, seed, last, *cases], env=env,
                           timeout=float(seconds) + 120)
        code = r.returncode
    except subprocess.TimeoutExpired:
        code = "a hang"
    if code != 0:
        if os.path.exists(last):
            kept = os.path.join(os.getcwd(), "ntfs_case_%s.txt" % seed)
            shutil.copy(last, kept)
            print("the input that failed is in", kept, "- keep it in tests/data/ntfs_cases")
        sys.exit("ntfs_fuzz failed: %s" % code)
