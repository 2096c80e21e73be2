#!/usr/bin/env python3
"""Clone pipeline benchmark: the time to make N clones of a package, as a ratio to two floors
measured in this same run: copying the package file N times with `cp` in a shell loop, and the
physical floor, one process writing the N copies with copy_file_range (bench/copy_floor.cc,
built as build/bench/wex-copy-floor).

    python3 bench/clone_bench.py [--binary build/src/cli/wex-cloner]
                                 [--floor build/bench/wex-copy-floor] [--pairs 5]
                                 [--cases v1-20mb,v2-20mb,icon,v1-1gb,v2-1gb,v1-many,v2-many]
                                 [--work DIR]

Each case runs the program and the two floors in turn (program, cp, physical, program, ...) for
--pairs rounds after one warm-up of each, so that a change in the machine's load hits every
side; it prints the median of the round-by-round ratios with their range, the median times, and
the program's peak memory (the largest resident size of any run). Outputs are removed between
runs, outside the timed part.

The packages are built once into --work (default: a folder under the system temporary folder,
kept between runs so that the 1 GB packages are made only once):

  v1-20mb  version 1 (ZIP), a 20 MB file: descriptors, a 256 px icon, 25 text files deflated,
           25 binary files (15 deflated, 10 stored as image formats usually are); 100 clones
  v2-20mb  version 2 (TAR) of about 20 MB, the same kind of files; 100 clones
  icon     version 1 of about 1 MB with a 512 x 512 RGBA icon; 999 clones
  v1-1gb   version 1 holding 1 GB (a 640 MB file: 600 MB of binary data, 400 MB of text); 2 clones
  v2-1gb   version 2 of the same 1 GB; 2 clones
  v1-many  version 1 holding 1 GB in many files, as web applications ship: 3,500 compressible
           text files of about 150 KB and 512 incompressible files of 1 MiB, deflated (about
           640 MB); 2 clones
  v2-many  version 2 of the same files (about 1.08 GB); 2 clones
"""

import argparse
import io
import os
import random
import shutil
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import fixtures as fx  # noqa: E402


def text_blob(rng, size):
    words = [b"function", b"return", b"const", b"org.example.notes", b"value", b"\n", b"  ",
             b"=", b"{", b"}", b"(", b")", b"render", b"state", b"props"]
    parts = [rng.choice(words) for _ in range(4096)]
    block = b" ".join(parts)
    out = bytearray()
    while len(out) < size:
        out += block[rng.randrange(len(block) // 2):]
    return bytes(out[:size])


def app_icon(size):
    """A typical app icon: a rounded square with a diagonal gradient and a light disc, transparent
    outside the rounded corners."""
    r = size // 6
    c = size / 2

    def pixel(x, y):
        dx = max(r - x, 0, x - (size - 1 - r))
        dy = max(r - y, 0, y - (size - 1 - r))
        if dx * dx + dy * dy > r * r:
            return (0, 0, 0, 0)
        if (x - c) ** 2 + (y - c) ** 2 < (size / 4) ** 2:
            return (250, 250, 240, 255)
        return (40 + (x * 150) // size, 90 + (y * 120) // size, 200 - (x + y) * 60 // size, 255)

    return fx.png_rgba(size, size, pixel)


def base_files(icon_size=256):
    return {"manifest.yml": fx.MANIFEST_V1.encode(), "package.yml": fx.PACKAGE_V2.encode(),
            "icon.png": app_icon(icon_size)}


def files_20mb(rng, blob_size):
    files = base_files()
    for i in range(25):
        files[f"web/static/chunk{i:02}.js"] = text_blob(rng, 300_000)
    for i in range(25):
        ext = "png" if i < 10 else "bin"
        files[f"assets/media{i:02}.{ext}"] = rng.randbytes(blob_size)
    return files


def write_zip(path, files, stored_ext=(".png",), level=6):
    with zipfile.ZipFile(path, "w") as z:
        for name, data in files.items():
            stored = name.endswith(stored_ext) and name != "icon.png"
            z.writestr(name, data, compress_type=zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED,
                       compresslevel=None if stored else level)


def write_tar(path, files):
    fx.write_tar(path, files)


def write_big(path, kind, rng):
    """1 GB of files, written one at a time so that the whole is never in memory."""
    names = []
    for i in range(8):
        names.append((f"data/blob{i}.bin", "bin", 75_000_000))
    for i in range(40):
        names.append((f"data/text{i:02}.txt", "text", 10_000_000))
    base = base_files()
    if kind == "zip":
        with zipfile.ZipFile(path, "w", allowZip64=True) as z:
            for name, data in base.items():
                z.writestr(name, data, compress_type=zipfile.ZIP_DEFLATED)
            for name, what, size in names:
                data = rng.randbytes(size) if what == "bin" else text_blob(rng, size)
                z.writestr(name, data, compress_type=zipfile.ZIP_DEFLATED, compresslevel=1)
    else:
        with tarfile.open(path, "w", format=tarfile.USTAR_FORMAT) as t:
            for name, data in list(base.items()) + [(n, None) for n, _, _ in names]:
                if data is None:
                    what, size = next((w, s) for n, w, s in names if n == name)
                    data = rng.randbytes(size) if what == "bin" else text_blob(rng, size)
                info = tarfile.TarInfo(name)
                info.size = len(data)
                info.mode = 0o644
                info.mtime = 1_700_000_000
                t.addfile(info, io.BytesIO(data))


_SOURCE_CORPUS = []


def source_text(rng, size):
    """Text like a web application's scripts (deflates to about a fifth): a slice of a 4 MB
    corpus of lines drawn from a pool of 800, made once."""
    if not _SOURCE_CORPUS:
        r = random.Random(7)
        syllables = ["ka", "to", "re", "mi", "su", "lo", "na", "de", "pi", "gu", "ra", "ve", "xo",
                     "be", "ti", "fa", "mo", "ne"]
        vocab = ["".join(r.choice(syllables) for _ in range(r.randrange(1, 5)))
                 for _ in range(3000)]
        lines = [" ".join(r.choices(vocab, k=r.randrange(4, 14))) + ";\n" for _ in range(800)]
        _SOURCE_CORPUS.append("".join(r.choices(lines, k=80_000)).encode())
    corpus = _SOURCE_CORPUS[0]
    start = rng.randrange(len(corpus) - size)
    return corpus[start:start + size]


def many_files():
    """(name, kind, size, seed) of the many-file package's data files, in archive order."""
    rng = random.Random(5)
    names = []
    for i in range(3500):
        names.append((f"web/static/js/chunk-{i:04}.js", "text", rng.randrange(100_000, 200_000), i))
    for i in range(512):
        names.append((f"web/static/media/asset-{i:03}.bin", "bin", 1 << 20, 10_000 + i))
    return names


def write_many(path, kind):
    """The many-file package, written one file at a time."""
    def data(what, size, seed):
        rng = random.Random(seed)
        return rng.randbytes(size) if what == "bin" else source_text(rng, size)

    base = base_files()
    if kind == "zip":
        with zipfile.ZipFile(path, "w", allowZip64=True) as z:
            for name, content in base.items():
                z.writestr(name, content, compress_type=zipfile.ZIP_DEFLATED)
            for name, what, size, seed in many_files():
                z.writestr(name, data(what, size, seed), compress_type=zipfile.ZIP_DEFLATED,
                           compresslevel=6)
    else:
        with tarfile.open(path, "w", format=tarfile.USTAR_FORMAT) as t:
            entries = [(n, c) for n, c in base.items()]
            entries += [(n, (w, sz, sd)) for n, w, sz, sd in many_files()]
            for name, content in entries:
                if isinstance(content, tuple):
                    content = data(*content)
                info = tarfile.TarInfo(name)
                info.size = len(content)
                info.mode = 0o644
                info.mtime = 1_700_000_000
                t.addfile(info, io.BytesIO(content))


CASES = {
    # name: (package file, count, builder)
    "v1-20mb": ("v1-20mb.wex", 100, lambda p: write_zip(p, files_20mb(random.Random(1), 790_000))),
    "v2-20mb": ("v2-20mb.wex", 100, lambda p: write_tar(p, files_20mb(random.Random(1), 560_000))),
    "icon": ("icon.wex", 999, lambda p: write_zip(
        p, {**base_files(512), **{f"lib/part{i}.js": text_blob(random.Random(i), 200_000)
                                  for i in range(4)},
            "lib/blob.bin": random.Random(9).randbytes(900_000)})),
    "v1-1gb": ("v1-1gb.wex", 2, lambda p: write_big(p, "zip", random.Random(3))),
    "v2-1gb": ("v2-1gb.wex", 2, lambda p: write_big(p, "tar", random.Random(3))),
    "v1-many": ("v1-many.wex", 2, lambda p: write_many(p, "zip")),
    "v2-many": ("v2-many.wex", 2, lambda p: write_many(p, "tar")),
}


def ensure_package(work, name):
    """The package's path, and whether it was built now."""
    file, _, build = CASES[name]
    path = os.path.join(work, file)
    if os.path.exists(path):
        return path, False
    print(f"building {file} ...", flush=True)
    build(path + ".part")
    os.rename(path + ".part", path)
    return path, True


def clear(folder):
    for entry in os.scandir(folder):
        os.unlink(entry.path)


def run_program(binary, package, count, out):
    """(wall seconds, peak resident KiB) of one run."""
    start = time.perf_counter()
    proc = subprocess.Popen([binary, "-input", package, "-count", str(count)], cwd=out,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"{binary} failed with status {proc.returncode}")
    return wall, usage.ru_maxrss


def run_copy_floor(floor_binary, package, count, out):
    start = time.perf_counter()
    subprocess.run([floor_binary, package, str(count), out], check=True)
    return time.perf_counter() - start


def run_floor(package, count, out):
    script = 'i=1; while [ "$i" -le "$2" ]; do cp "$1" "$3/copy$i.wex"; i=$((i+1)); done'
    start = time.perf_counter()
    subprocess.run(["sh", "-c", script, "floor", package, str(count), out], check=True)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=os.path.join("build", "src", "cli", "wex-cloner"))
    parser.add_argument("--floor", default=os.path.join("build", "bench", "wex-copy-floor"))
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("--cases", default=",".join(CASES))
    parser.add_argument("--work", default=os.path.join(tempfile.gettempdir(), "wex-bench"))
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    floor_binary = os.path.abspath(args.floor)
    os.makedirs(args.work, exist_ok=True)
    # A child's peak resident size starts from this process's, which building a package raises
    # by hundreds of megabytes: after building, start afresh so the peaks are the program's own.
    if any([ensure_package(args.work, name)[1] for name in args.cases.split(",")]):
        os.execv(sys.executable, [sys.executable] + sys.argv)
    out = os.path.join(args.work, "out")
    os.makedirs(out, exist_ok=True)
    clear(out)

    print(f"{args.pairs} rounds per case after one warm-up of each; the program and the two floors "
          "(cp loop, copy_file_range in one process) take turns")
    print("| Case | Package file | Clones | vs cp (median) | vs cp range | vs physical (median) | "
          "vs physical range | Program (median s) | cp (median s) | Physical (median s) | "
          "Peak memory |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for name in args.cases.split(","):
        package, _ = ensure_package(args.work, name)
        count = CASES[name][1]
        cp_ratios, phys_ratios, programs, cps, physs, peak = [], [], [], [], [], 0
        for i in range(args.pairs + 1):
            wall, rss = run_program(binary, package, count, out)
            clear(out)
            cp = run_floor(package, count, out)
            clear(out)
            phys = run_copy_floor(floor_binary, package, count, out)
            clear(out)
            if i == 0:
                continue  # warm-up
            cp_ratios.append(wall / cp)
            phys_ratios.append(wall / phys)
            programs.append(wall)
            cps.append(cp)
            physs.append(phys)
            peak = max(peak, rss)
        size = os.path.getsize(package) / 1e6
        med = statistics.median
        print(f"| {name} | {size:.0f} MB | {count} | {med(cp_ratios):.2f}x | "
              f"{min(cp_ratios):.2f}-{max(cp_ratios):.2f}x | {med(phys_ratios):.2f}x | "
              f"{min(phys_ratios):.2f}-{max(phys_ratios):.2f}x | {med(programs):.2f} | "
              f"{med(cps):.2f} | {med(physs):.2f} | {peak / 1024:.0f} MB |", flush=True)

if __name__ == "__main__":
    main()
