#!/usr/bin/env python3
"""Clone pipeline benchmark: time to make N clones of a package, as a ratio to the floor of
copying the package file N times, both measured in this one run.

    python3 bench/clone_bench.py [--binary build/src/cli/wex-cloner] [--count 50]

The package is a realistic version 1 and version 2 application: a manifest, a 256 x 256 icon,
about 200 other files (text, already-compressed binary data) of a few megabytes in all.
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
import fixtures as fx  # noqa: E402


def make_files(seed=7):
    rng = random.Random(seed)
    files = {"manifest.yml": fx.MANIFEST_V1.encode(), "icon.png": fx.ICON,
             "package.yml": fx.PACKAGE_V2.encode()}
    words = [b"alpha", b"beta", b"gamma", b"delta", b"org.example.notes", b"\n", b"  "]
    for i in range(150):
        files[f"web/static/file{i:03}.js"] = b" ".join(rng.choice(words) for _ in range(2000))
    for i in range(50):
        files[f"assets/blob{i:02}.bin"] = rng.randbytes(40_000)
    return files


def best_of(runs, fn):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=os.path.join("build", "src", "cli", "wex-cloner"))
    parser.add_argument("--count", type=int, default=50)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)

    root = tempfile.mkdtemp(prefix="wex-bench-")
    try:
        files = make_files()
        packages = {"v1 (ZIP)": os.path.join(root, "app1.wex"),
                    "v2 (TAR)": os.path.join(root, "app2.wex")}
        fx.write_zip(packages["v1 (ZIP)"], files)
        fx.write_tar(packages["v2 (TAR)"], files)
        out = os.path.join(root, "out")
        os.mkdir(out)

        print(f"clones per run: {args.count}, best of {args.runs}")
        for label, pkg in packages.items():
            size = os.path.getsize(pkg)

            def copy_floor():
                for i in range(args.count):
                    shutil.copyfile(pkg, os.path.join(out, f"copy{i}.wex"))

            def clone():
                subprocess.run([binary, "-input", pkg, "-count", str(args.count)], cwd=out,
                               check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

            floor = best_of(args.runs, copy_floor)
            cloned = best_of(args.runs, clone)
            print(f"{label}: package {size / 1e6:.2f} MB, copy floor {floor:.3f} s, "
                  f"clone {cloned:.3f} s, ratio {cloned / floor:.1f}x")
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
