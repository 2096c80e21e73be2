"""Packages made by strangers, run through the real binary: each case ends with the expected
status and line, writes nothing outside the working and temporary folders, leaves the temporary
folder empty and stays within a bounded peak memory. Cases that need a full disk use a small
tmpfs (skipped where mounting one is not allowed); the real disk is never filled."""

import fnmatch
import io
import os
import random
import re
import shutil
import struct
import sys
import subprocess
import tarfile
import tempfile
import unittest
import zipfile
import zlib

import fixtures as fx

BINARY = os.environ.get("WEX_CLONER", "wex-cloner")
PEAK_LIMIT_KIB = 256 * 1024  # a run's peak resident memory, whatever the package holds
MANIFEST = b"package: org.example.h\nname: H\napplication:\n  subdomain: h\n"


# --- fixture builders: each writes one package file at `path` ---------------------------------

def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def zip_of(files, method=zipfile.ZIP_DEFLATED):
    def make(path):
        with zipfile.ZipFile(path, "w", method) as z:
            for name, data in files.items():
                z.writestr(name, data)
    return make


def zip_bomb(path):
    """About 1 MB that unpacks to 1 GiB of zeros."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("manifest.yml", MANIFEST)
        with z.open(zipfile.ZipInfo("zeros.bin"), "w", force_zip64=True) as f:
            block = bytes(1 << 20)
            for _ in range(1024):
                f.write(block)


def zip_shared_data(path):
    """A second central-directory entry that points at the data of the first."""
    zip_of({"manifest.yml": MANIFEST, "bomb": b"z" * 100000})(path)
    data = bytearray(read(path))
    eocd = data.rindex(b"PK\x05\x06")
    count, cd_size, cd_off = struct.unpack("<HII", data[eocd + 10:eocd + 20])
    pos, extra = cd_off, b""
    for _ in range(count):
        n, m, k = struct.unpack("<HHH", data[pos + 28:pos + 34])
        rec = bytes(data[pos:pos + 46 + n + m + k])
        if rec[46:46 + n] == b"bomb":
            extra = rec[:46] + b"copy" + rec[50:]
        pos += 46 + n + m + k
    end = bytearray(data[eocd:eocd + 22])
    struct.pack_into("<HHI", end, 8, count + 1, count + 1, cd_size + len(extra))
    write(path, bytes(data[:cd_off + cd_size]) + extra + bytes(end))


def zip_lying_size(path):
    """An entry that inflates to 100000 bytes but declares 1000."""
    zip_of({"manifest.yml": MANIFEST, "big": b"x" * 100000})(path)
    data = bytearray(read(path))
    for sig, at in ((b"PK\x03\x04", 22), (b"PK\x01\x02", 24)):
        for m in re.finditer(re.escape(sig), bytes(data)):
            name_len = struct.unpack("<H", data[m.start() + (26 if at == 22 else 28):][:2])[0]
            start = m.start() + (30 if at == 22 else 46)
            if data[start:start + name_len] == b"big":
                struct.pack_into("<I", data, m.start() + at, 1000)
    write(path, bytes(data))


def zip_escaping(path):
    zip_of({"manifest.yml": MANIFEST, "../escaped.txt": b"x"})(path)


def tar_of(files, dirs=()):
    """`dirs`: (name, mode) pairs written before the files."""
    def make(path):
        with tarfile.open(path, "w", format=tarfile.PAX_FORMAT) as t:
            for name, mode in dirs:
                info = tarfile.TarInfo(name)
                info.type = tarfile.DIRTYPE
                info.mode = mode
                t.addfile(info)
            for name, data in files.items():
                info = tarfile.TarInfo(name)
                info.size = len(data)
                info.mode = 0o644
                t.addfile(info, io.BytesIO(data))
    return make


V2 = {"package.yml": b"package: org.example.h\nname: H\n", "manifest.yml": b"a: 1\n"}


def tar_sparse(fmt):
    """A 100 GiB sparse file: PAX sparse form (a regular file, type "0") or GNU's type "S"."""
    def make(path):
        work = path + ".d"
        os.mkdir(work)
        for name, data in V2.items():
            write(os.path.join(work, name), data)
        with open(os.path.join(work, "sparse"), "wb") as f:
            f.write(b"x")
            f.truncate(100 << 30)
        subprocess.run(["tar", f"--format={fmt}", "--sparse", "-C", work, "-cf", path,
                        "package.yml", "manifest.yml", "sparse"], check=True)
        shutil.rmtree(work)
    return make


def png(width, height, rows):
    """An RGB PNG; `rows` gives the raw rows (filter byte included) as one bytes object."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data)))
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def huge_icon(path):
    """8192 x 8192 pixels of black in a few hundred bytes."""
    row = bytes(1 + 8192 * 3)
    comp = zlib.compressobj(9)
    idat = b"".join(comp.compress(row) for _ in range(8192)) + comp.flush()
    raw = png(1, 1, b"\0\0\0\0")
    ihdr = raw[8:8 + 25]
    ihdr = (ihdr[:8] + struct.pack(">II", 8192, 8192) + ihdr[16:21]
            + struct.pack(">I", zlib.crc32(b"IHDR" + struct.pack(">IIBBBBB", 8192, 8192, 8, 2, 0, 0, 0))))
    data = (raw[:8] + ihdr + struct.pack(">I", len(idat)) + b"IDAT" + idat
            + struct.pack(">I", zlib.crc32(b"IDAT" + idat)) + raw[-12:])
    zip_of({"manifest.yml": MANIFEST, "icon.png": data})(path)


def noisy_icon(path):
    """2048 x 2048 pixels of noise: the largest icon that is marked, about 12 MB of PNG."""
    rng = random.Random(6)
    rows = b"".join(b"\0" + rng.randbytes(2048 * 3) for _ in range(2048))
    zip_of({"manifest.yml": MANIFEST, "icon.png": png(2048, 2048, rows)}, zipfile.ZIP_STORED)(path)


def big_manifest(size):
    return MANIFEST + b"#" * (size - len(MANIFEST) - 1) + b"\n"


def nel_manifest(path):
    zip_of({"manifest.yml": b"package: org.example.h\nname: >-\n  text\n\xc2\x85other: 1\n"})(path)


def growing_tar(path):
    """A templated descriptor whose 20000 name lines each gain the name suffix: every clone is
    about twice the size of the package."""
    lines = b"".join(b"  name: x\n" for _ in range(20000))
    tar_of({"package.yml": b"package: org.example.h\n# {{ t }}\n" + lines,
            "manifest.yml": b"a: 1\n"})(path)


def incompressible_tar(path):
    tar_of(dict(V2, blob=random.Random(7).randbytes(600_000)))(path)


def large_icon_tar(path):
    # The icon is one of the files a run reads, so it is written out when extracting.
    tar_of(dict(V2, **{"icon.png": random.Random(7).randbytes(600_000)}))(path)


# --- the table ----------------------------------------------------------------------------------
# name, builder, count, status, the "Error processing wex: ..." line or None for success (shell
# wildcards for temporary names; {tmp} the temporary folder), warning expected per clone,
# extra environment, what the working folder holds afterwards (wildcards), and where it runs:
# "" normally, "nobody" as a normal user, "tmpfs-out:<size>[:<inodes>]" with the working folder on
# a small tmpfs, "tmpfs-tmp:<size>" with the temporary folder on one.
CASES = [
    ("zip unpacking beyond the limit", zip_bomb, 1, 1,
     "failed to untar: package unpacks to 1.0 GiB, more than the limit of 100.0 MiB "
     "(WEX_CLONER_MAX_UNPACKED_BYTES)",
     None, {"WEX_CLONER_MAX_UNPACKED_BYTES": str(100 << 20)}, [], ""),
    ("zip entries sharing their data", zip_shared_data, 1, 1,
     "failed to untar: entries bomb and copy overlap in the archive", None, {}, [], ""),
    ("zip entry inflating beyond its declared size", zip_lying_size, 1, 1,
     "failed to untar: entry big holds more than its declared 1000 bytes", None, {}, [], ""),
    ("zip entry leaving the folder", zip_escaping, 1, 1,
     "failed to untar: illegal file path: {tmp}/escaped.txt", None, {}, [], ""),
    ("sparse tar of 100 GiB", tar_sparse("pax"), 1, 1,
     "failed to untar: package unpacks to 100.0 GiB, more than the limit of 16.0 GiB "
     "(WEX_CLONER_MAX_UNPACKED_BYTES)", None, {}, [], ""),
    ("GNU sparse entry is skipped", tar_sparse("gnu"), 1, 0, None, None, {},
     ["h-clone1.wex"], ""),
    ("manifest above 16 MiB", zip_of({"manifest.yml": big_manifest((16 << 20) + 2)}), 1, 1,
     "failed to read manifest.yml: read {tmp}/wex-clone-*/manifest.yml: larger than 16 MiB, "
     "the limit for descriptor files", None, {}, [], ""),
    ("manifest just below 16 MiB", zip_of({"manifest.yml": big_manifest(16 << 20)}), 4, 0,
     None, None, {}, ["h-clone1.wex", "h-clone2.wex", "h-clone3.wex", "h-clone4.wex"], ""),
    ("manifest with a NEL line break", nel_manifest, 1, 0, None, None, {}, ["h-clone1.wex"], ""),
    ("icon of 8192 x 8192 pixels", huge_icon, 3, 0, None,
     "Warning: failed to modify icon: png: image too large: 8192x8192 pixels need more than "
     "16 MiB decoded", {}, ["h-clone1.wex", "h-clone2.wex", "h-clone3.wex"], ""),
    ("noisy icon of 2048 x 2048 pixels", noisy_icon, 4, 0, None, None, {},
     ["h-clone1.wex", "h-clone2.wex", "h-clone3.wex", "h-clone4.wex"], ""),
    ("tar folders of mode 0555 as a normal user",
     tar_of(dict(V2, **{"ro/f": b"in a read-only folder"}), dirs=[("ro", 0o555)]), 1, 0, None,
     None, {}, ["h-clone1.wex"], "nobody"),
    # The writer lets itself into the folder while it reads it, and records the package's mode.
    ("tar folder of mode 000 as a normal user",
     tar_of(dict(V2, **{"locked/f": b"unreadable"}), dirs=[("locked", 0)]), 1, 0, None,
     None, {}, ["h-clone1.wex"], "nobody"),
    ("no room for the clones", incompressible_tar, 5, 1,
     "not enough space for 5 clones: need 2.9 MiB, * free", None, {}, [], "tmpfs-out:1600k"),
    ("disk full part-way: earlier clones stay, the cut one leaves no file", growing_tar, 5, 1,
     "failed to create wex h-clone3.wex: write .h-clone3.wex.*.tmp: no space left on device",
     None, {}, ["h-clone1.wex", "h-clone2.wex"], "tmpfs-out:grow"),
    ("no file left for a clone: earlier clones stay", zip_of({"manifest.yml": MANIFEST}), 5, 1,
     "failed to create wex h-clone3.wex: open h-clone3.wex: no space left on device",
     None, {}, ["h-clone1.wex", "h-clone2.wex"], "tmpfs-out:1m:3"),
    ("no room to extract", large_icon_tar, 1, 1,
     "failed to untar: not enough space in {tmp}/wex-clone-v2-* to extract the package: "
     "need *, * free", None, {}, [], "tmpfs-tmp:400k"),
    # The other files stay in the package when extracting; the entries every clone shares are
    # laid out once in the temporary folder.
    ("no room for the shared entries", incompressible_tar, 1, 1,
     "failed to create wex h-clone1.wex: write {tmp}/wex-template: no space left on device",
     None, {}, [], "tmpfs-tmp:400k"),
]


def can_mount():
    if os.geteuid() != 0 or shutil.which("mount") is None:
        return False
    probe = tempfile.mkdtemp(prefix="wex-mount-probe-")
    try:
        ok = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", probe],
                            capture_output=True).returncode == 0
        if ok:
            subprocess.run(["umount", probe], check=True)
        return ok
    finally:
        os.rmdir(probe)


class HostilePackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mount_ok = can_mount()

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="wex-hostile-")
        os.chmod(self.root, 0o755)
        self.mounts = []

    def tearDown(self):
        for m in reversed(self.mounts):
            subprocess.run(["umount", m], check=False)
        shutil.rmtree(self.root)

    def fresh_dirs(self, name):
        base = os.path.join(self.root, name)
        dirs = {k: os.path.join(base, k) for k in ("in", "work", "tmp")}
        for d in dirs.values():
            os.makedirs(d)
            os.chmod(d, 0o777)
        os.chmod(base, 0o755)
        return base, dirs

    def mount_tmpfs(self, where, size, inodes=None):
        opts = f"size={size}" + (f",nr_inodes={inodes}" if inodes else "")
        subprocess.run(["mount", "-t", "tmpfs", "-o", opts, "tmpfs", where], check=True)
        self.mounts.append(where)
        os.chmod(where, 0o777)

    def test_table(self):
        for (name, build, count, status, error, warning, extra_env, outputs, where) in CASES:
            with self.subTest(name):
                if where.startswith("tmpfs") and not self.mount_ok:
                    self.skipTest("mounting a tmpfs is not allowed here")
                self.run_case(name, build, count, status, error, warning, extra_env, outputs,
                              where)

    def run_case(self, name, build, count, status, error, warning, extra_env, outputs, where):
        slug = re.sub(r"[^a-z0-9]+", "-", name.lower())[:40]
        base, dirs = self.fresh_dirs(slug)
        src = os.path.join(dirs["in"], "h.wex")
        build(src)
        os.chmod(src, 0o644)
        if where.startswith("tmpfs-out:"):
            parts = where.split(":")
            size = parts[1]
            if size == "grow":
                # Room for the check (5 packages) and for two clones, not three.
                size = f"{(os.path.getsize(src) * 11 // 2) // 1024}k"
            self.mount_tmpfs(dirs["work"], size, parts[2] if len(parts) > 2 else None)
        elif where.startswith("tmpfs-tmp:"):
            self.mount_tmpfs(dirs["tmp"], where.split(":")[1])
        env = dict(os.environ, TMPDIR=dirs["tmp"], **extra_env)
        user = "nobody" if where == "nobody" else ""

        # A helper process runs the binary alone, so that its peak memory is that run's.
        helper = subprocess.run(
            ["python3", "-c", PEAK_HELPER, BINARY, "-input", src, "-count", str(count)],
            cwd=dirs["work"], env=dict(env, WEX_RUN_AS=user), capture_output=True, timeout=900)
        self.assertEqual(helper.returncode, 0, helper.stderr.decode())
        code, peak_kib, out, err = helper.stdout.decode(errors="replace").split("\0", 3)
        code, peak_kib = int(code), int(peak_kib)

        self.assertEqual(code, status, out + err)
        lines = out.splitlines()
        if error is None:
            self.assertFalse(any(l.startswith("Error processing wex") for l in lines), out)
        else:
            pattern = "Error processing wex: " + error.format(tmp=dirs["tmp"])
            self.assertTrue(fnmatch.fnmatchcase(lines[-1], pattern),
                            f"\n{lines[-1]}\n{pattern}")
        warnings = [l for l in lines if l.startswith("Warning: ")]
        self.assertEqual(warnings, [warning] * count if warning else [], out)
        if not os.environ.get("WEX_SANITIZED"):  # the sanitizers' shadow memory is not ours
            self.assertLess(peak_kib, PEAK_LIMIT_KIB, f"peak memory {peak_kib} KiB")
        print(f"{name}: status {code}, peak {peak_kib // 1024} MiB", file=sys.stderr)

        # Nothing outside the working and temporary folders; the temporary folder empty.
        self.assertEqual(sorted(os.listdir(base)), ["in", "tmp", "work"])
        self.assertEqual(os.listdir(dirs["in"]), ["h.wex"])
        self.assertEqual(fx.leftovers(dirs["tmp"]), [])
        self.assertEqual(sorted(os.listdir(dirs["work"])), outputs)
        for f in outputs:
            path = os.path.join(dirs["work"], f)
            if zipfile.is_zipfile(path):
                with zipfile.ZipFile(path) as z:
                    self.assertIsNone(z.testzip())
            else:
                with tarfile.open(path, "r:") as t:
                    t.getmembers()
        if name == "manifest with a NEL line break":
            import yaml  # the reference parser's Python binding
            with zipfile.ZipFile(os.path.join(dirs["work"], "h-clone1.wex")) as z:
                doc = yaml.safe_load(z.read("manifest.yml").decode())
            self.assertEqual(doc, {"package": "org.example.h.clone1", "name": "text (Clone 1)",
                                   "other": 1})
        if name == "tar folder of mode 000 as a normal user":
            with tarfile.open(os.path.join(dirs["work"], "h-clone1.wex"), "r:") as t:
                self.assertEqual(t.getmember("locked").mode, 0)
                self.assertEqual(t.extractfile("locked/f").read(), b"unreadable")
        if name == "tar folders of mode 0555 as a normal user":
            with tarfile.open(os.path.join(dirs["work"], "h-clone1.wex"), "r:") as t:
                self.assertEqual(t.getmember("ro").mode, 0o555)
                self.assertEqual(t.extractfile("ro/f").read(), b"in a read-only folder")
        for m in self.mounts:
            subprocess.run(["umount", m], check=True)
        self.mounts.clear()


# Runs argv[1:] (as the user "nobody" when WEX_RUN_AS says so and this is root; setpriv execs it,
# so it stays the one child) and prints its exit status (negative for a signal), its peak resident
# memory in KiB, its standard output and standard error, separated by NUL bytes.
PEAK_HELPER = r"""
import os, resource, subprocess, sys
cmd = sys.argv[1:]
if os.environ.get("WEX_RUN_AS") == "nobody" and os.geteuid() == 0:
    cmd = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] + cmd
proc = subprocess.run(cmd, capture_output=True)
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
sys.stdout.write("%d\0%d\0" % (proc.returncode, peak))
sys.stdout.flush()
sys.stdout.buffer.write(proc.stdout + b"\0" + proc.stderr)
"""

if __name__ == "__main__":
    unittest.main()
