"""Small package fixtures and independent readers for the end-to-end tests.

The packages are written with Python's own zipfile and tarfile modules, the way other tools would
make them; the clones are read back with the same modules and a tiny PNG decoder, never with the
program's own readers.
"""

import io
import os
import struct
import tarfile
import zipfile
import zlib

MANIFEST_V1 = """\
# Notes app, version 1
package: org.example.notes
name: Notes

locales:
  zh:
    name: 笔记   # 中文名
  en:
    name: Notes
application:
  subdomain: notes
  routes:
    - /api/org.example.notes/
  upstreams:
    - backend: http://org.example.notes:8080
      timeout: 30
---
second: document
"""


def manifest_v1_clone(n, pkg="org.example.notes"):
    return f"""\
# Notes app, version 1
package: {pkg}.clone{n}
name: Notes (Clone {n})

locales:
  zh:
    name: 笔记 (Clone {n})   # 中文名
  en:
    name: Notes (Clone {n})
application:
  subdomain: notes-clone{n}
  routes:
    - /api/{pkg}.clone{n}/
  upstreams:
    - backend: http://{pkg}.clone{n}:8080
      timeout: 30
---
second: document
"""


PACKAGE_V2 = """\
package: org.example.board
name: Board
version: 1.2.0
locales:
  zh:
    name: 看板
"""


def package_v2_clone(n):
    return f"""\
package: org.example.board.clone{n}
name: Board (Clone {n})
version: 1.2.0
locales:
  zh:
    name: 看板 (Clone {n})
"""


MANIFEST_V2 = """\
application:
  subdomain: board
  routes:
    - /org.example.board/
  upstreams:
    - backend: org.example.board:80
"""


def manifest_v2_clone(n):
    return f"""\
application:
  subdomain: board-clone{n}
  routes:
    - /org.example.board.clone{n}/
  upstreams:
    - backend: org.example.board.clone{n}:80
"""


def png_rgba(width, height, pixel):
    """Encodes a PNG (colour type 6) whose pixel (x, y) is pixel(x, y) -> (r, g, b, a)."""
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        for x in range(width):
            raw.extend(pixel(x, y))
    return _png(width, height, 6, bytes(raw))


def _png(width, height, color_type, raw):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    ihdr = struct.pack(">IIBBBBB", width, height, 8, color_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def decode_png(data):
    """Decodes an 8-bit, non-interlaced RGB or RGBA PNG into (width, height, channels, rows)."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, chunks = 8, b"", []
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        chunks.append(kind.decode())
        if kind == b"IHDR":
            width, height, depth, color_type, _, _, interlace = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    assert depth == 8 and interlace == 0 and color_type in (2, 6)
    channels = 3 if color_type == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 0xFF
        rows.append(bytes(line))
        prev = line
    return width, height, channels, rows, chunks


def pixel_at(decoded, x, y):
    width, height, channels, rows, _ = decoded
    px = rows[y][x * channels:(x + 1) * channels]
    return tuple(px) if channels == 4 else tuple(px) + (255,)


ICON = png_rgba(256, 256, lambda x, y: (x, y, (x * y) & 0xFF, 255))

V1_FILES = {
    "manifest.yml": MANIFEST_V1.encode(),
    "icon.png": ICON,
    "assets/a.png": b"\x89PNG not really",
    "assets/数据.txt": "中文 content\n".encode(),
    "package.yml": b"package: carried.unchanged\n",
    "qvx-manifest.yml": b"id: org.example.notes\nsubdomain: notes\n",
    "zz/deep/file.bin": bytes(range(256)) * 40,
}

V2_FILES = {
    "package.yml": PACKAGE_V2.encode(),
    "manifest.yml": MANIFEST_V2.encode(),
    "icon.png": ICON,
    "bin/server": b"#!/bin/sh\necho org.example.board\n",
    "qvx-build.yml": b"package: org.example.board\n",
}


def write_zip(path, files, order=None):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name in order or files:
            z.writestr(name, files[name])


def write_tar(path, files, dirs=(), mode=0o644):
    with tarfile.open(path, "w", format=tarfile.USTAR_FORMAT) as t:
        for d in dirs:
            info = tarfile.TarInfo(d)
            info.type = tarfile.DIRTYPE
            info.mode = 0o755
            t.addfile(info)
        for name, data in files.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o755 if name.startswith("bin/") else mode
            info.mtime = 1_700_000_000
            t.addfile(info, io.BytesIO(data))


def zip_members(path):
    with zipfile.ZipFile(path) as z:
        assert z.testzip() is None
        return [(i, z.read(i.filename)) for i in z.infolist()]


def tar_members(path):
    with tarfile.open(path, "r:") as t:
        out = []
        for m in t.getmembers():
            data = t.extractfile(m).read() if m.isfile() else None
            out.append((m, data))
        return out


def sorted_walk(files):
    """The file names of `files` in the writers' walk order (directory before its contents,
    names compared byte-wise)."""
    def key(name):
        return [part.encode() for part in name.split("/")]
    return sorted(files, key=key)


def all_dirs(files):
    dirs = set()
    for name in files:
        parts = name.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            dirs.add("/".join(parts[:i]))
    return dirs


def leftovers(tmpdir):
    return sorted(os.listdir(tmpdir))
