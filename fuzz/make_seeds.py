"""Writes the seed corpora of the fuzz targets into DIR/<target>/, built from the test fixtures.

  python3 fuzz/make_seeds.py DIR

Seeds are small on purpose (a few KiB each): packages with the fixture descriptors and a small
icon, the fixture descriptors themselves and variants that exercise every scalar style, PNGs of
every colour type from the icon tests' PNG tool, and the command lines of the flag tests.
Nothing here is committed; the script makes the same files on every machine.
"""
import io
import os
import sys
import tarfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "icon"))

import fixtures  # noqa: E402
import png_tool  # noqa: E402

SMALL_ICON = png_tool.make("sample", 32, 32)[0]


def v1_files():
    files = dict(fixtures.V1_FILES)
    files["icon.png"] = SMALL_ICON
    files["zz/deep/file.bin"] = bytes(range(256)) * 2
    return files


def v2_files():
    files = dict(fixtures.V2_FILES)
    files["icon.png"] = SMALL_ICON
    return files


def zip_bytes(files, compression=zipfile.ZIP_DEFLATED, dirs=(), create_system=None):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression) as z:
        for d in dirs:
            info = zipfile.ZipInfo(d)
            info.external_attr = (0o40755 << 16) | 0x10
            z.writestr(info, b"")
        for name, data in files.items():
            info = zipfile.ZipInfo(name)
            info.compress_type = compression
            info.external_attr = 0o100644 << 16
            if create_system is not None:
                info.create_system = create_system
            z.writestr(info, data)
    return buf.getvalue()


def tar_bytes(files, fmt=tarfile.USTAR_FORMAT, dirs=(), extra=()):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as t:
        for d in dirs:
            info = tarfile.TarInfo(d)
            info.type = tarfile.DIRTYPE
            info.mode = 0o755
            t.addfile(info)
        for name, data in files.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o644
            t.addfile(info, io.BytesIO(data))
        for info in extra:
            t.addfile(info)
    return buf.getvalue()


def zip64_bytes(files):
    """Entries with ZIP64 extra fields and a data descriptor, as streaming writers make them."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files.items():
            info = zipfile.ZipInfo(name)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o100644 << 16
            with z.open(info, "w", force_zip64=True) as out:
                out.write(data)
    return buf.getvalue()


def typed(name, kind, data=b""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.size = len(data) if kind in (tarfile.REGTYPE, tarfile.CONTTYPE) else 0
    info.mode = 0o644
    return info, data


def tar_typed(entries, fmt=tarfile.USTAR_FORMAT):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as t:
        for info, data in entries:
            t.addfile(info, io.BytesIO(data) if info.size else None)
    return buf.getvalue()


def link(name, target, kind):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = target
    return info


def unzip_seeds():
    small = {"manifest.yml": fixtures.MANIFEST_V1.encode(), "icon.png": SMALL_ICON}
    return {
        "v1": zip_bytes(v1_files()),
        "v1-stored": zip_bytes(small, zipfile.ZIP_STORED),
        "v1-dirs": zip_bytes(small, dirs=("assets/", "assets/empty/")),
        "v1-dos-host": zip_bytes(small, create_system=0),
        "v1-ntfs-host": zip_bytes(small, create_system=11),
        "v1-dot-root": zip_bytes({"./": b"", "./manifest.yml": b"package: a\n"}),
        "v1-zip64": zip64_bytes(small),
        "empty": zip_bytes({}),
    }


def untar_seeds():
    small = {"package.yml": fixtures.PACKAGE_V2.encode(), "icon.png": SMALL_ICON}
    long_name = "d/" + "x" * 120 + ".txt"
    return {
        "v2": tar_bytes(v2_files()),
        "v2-dirs": tar_bytes(small, dirs=("bin", "bin/sub")),
        "v2-pax": tar_bytes({long_name: b"long\n", "数据.txt": b"x"}, tarfile.PAX_FORMAT),
        "v2-gnu": tar_bytes({long_name: b"long\n"}, tarfile.GNU_FORMAT),
        "v2-links": tar_bytes(small, extra=(link("s", "package.yml", tarfile.SYMTYPE),
                                            link("h", "package.yml", tarfile.LNKTYPE))),
        "v2-dot-root": tar_bytes({"./package.yml": b"package: a\n"}, dirs=(".",)),
        # Type flags: "7" is a file, a "0" name ending in "/" a folder, devices and FIFOs are
        # skipped; the same under PAX headers, where the flag sits past the extended header.
        "v2-types": tar_typed([typed("c.txt", tarfile.CONTTYPE, b"contiguous\n"),
                               typed("old-dir/", tarfile.REGTYPE),
                               typed("fifo", tarfile.FIFOTYPE), typed("chr", tarfile.CHRTYPE),
                               typed("blk", tarfile.BLKTYPE),
                               typed("package.yml", tarfile.REGTYPE, b"package: a\n")]),
        "v2-types-pax": tar_typed([typed("d/" + "y" * 120, tarfile.CONTTYPE, b"x"),
                                   typed("p/" + "z" * 120, tarfile.FIFOTYPE)], tarfile.PAX_FORMAT),
        "empty": b"",
    }


DESCRIPTORS = {
    "manifest-v1": fixtures.MANIFEST_V1,
    "package-v2": fixtures.PACKAGE_V2,
    "manifest-v2": fixtures.MANIFEST_V2,
    "styles": """\
package: 'org.example.q'
name: "Notes \\u00e9"
locales:
  en: {name: Notes, other: x}
  zh:
    name: |
      多行
application:
  subdomain: >-
    folded
  routes: [/api/org.example.q/, "/b/org.example.q"]
  upstreams:
  - {backend: 'http://org.example.q:1', timeout: 3}
""",
    "anchors": """\
%YAML 1.1
---
package: &id org.example.a
name: !!str &n Name
alias: *id
application: &app
  subdomain: *n
  routes:
  - *id
...
---
second: *app
""",
    "crlf": "package: org.example.c\r\nname: C\r\nlocales:\r\n  en:\r\n    name: 'C'\r\n",
    "keys": """\
? package
: org.example.k
"name": plain
? [a, b]
: c
application:
  ? {subdomain: s}
  : v
  subdomain: ""
""",
}

TEMPLATES = {
    "qvx-build": fixtures.V2_FILES["qvx-build.yml"].decode() + "version: {{ .Version }}\n",
    "templated": """\
package: org.example.t
name: {{ .Name }}
name: Title
subdomain: "t"
locales:
  en:
    name: 'T'\r
routes:
  - /org.example.t/{{ .Path }}
""",
    "quoted-directive": "package: \"{{ .ID }}\"\nname: \"x\"\nsubdomain:\n\n  later\n",
}

ICON_KINDS = ["rgb8", "rgba8", "rgb16", "grey1", "grey4", "greya8", "pal2", "pal8",
              "grey8trns", "rgb16trns", "transparent", "sample", "pal4i", "rgba8i"]

FLAG_LINES = [
    ["-input", "a.wex", "-count", "3"],
    ["-input=a.wex", "-count=0x10"],
    ["--input", "a.wex", "--count=0o17", "rest"],
    ["-web", "false"],
    ["-web=T", "--", "-count"],
    ["-count", "1_000"],
    ["-count", "-9223372036854775808"],
    ["-h"],
    ["-bogus"],
]


def http_multipart_seeds():
    """Mode byte even: generated parts (chunk count and sizes, flags, boundary length and bytes,
    preamble and epilogue when flags say so, then per part: flags, name length, file name length
    when flags & 1, data length and shift, data); odd: a raw body (chunk count and sizes, a
    boundary choice, the body)."""
    def part(flags, name, data, filename=None):
        out = bytes([flags, len(name)]) + name
        if filename is not None:
            out += bytes([len(filename)]) + filename
        return out + bytes([len(data), 0]) + data

    pkg = b"PK\x03\x04" + bytes(range(40)) + b"\r\n--wex\r\n-"
    generated = (bytes([0, 2, 1, 200, 0x07, 5]) + b"wexbo" + bytes([4]) + b"pre\n" +
                 bytes([3]) + b"epi" + part(0, b"count", b"3") +
                 part(1, b"file", pkg, b"dir\\..\\x.wex") +
                 part(1 | 4 | 8, b"file", b"second", "\u540d.wex".encode()) +
                 part(2 | 16 | 32 | 64, b"color", b"#fff") + part(0, b"count", b"4"))
    form = (b'--b\r\nContent-Disposition: form-data; name="count"\r\n\r\n3\r\n'
            b'--b\r\nContent-Disposition: form-data; name="file"; filename="../a.wex"\r\n'
            b'Content-Type: application/octet-stream\r\n\r\n' + pkg + b'\r\n--b--\r\n')
    star = (b'--b  \r\nContent-Disposition: form-data; name=file; '
            b"filename*=UTF-8''%E5%90%8D.wex; filename=\"x\"\r\n\r\n" + pkg + b"\r\n--b--epi")
    return {
        "generated": generated,
        "generated-plain": bytes([0, 0, 0, 1]) + b"b" + part(1, b"file", b"x" * 50, b"f"),
        "raw": bytes([1, 0, 0]) + form,
        "raw-pieces": bytes([1, 3, 1, 7, 200, 0]) + form,
        "raw-star": bytes([1, 1, 3, 0]) + star,
        "raw-own-boundary": bytes([1, 0, 2, 3]) + b"a b" + form.replace(b"--b", b"--a b"),
    }


JSON_BODIES = [
    b'{"pageIds":["org.example.a","org.example.b"]}',
    b'{"sourcePageId":"org.example.a","targetPageIds":["org.example.a.clone1",null]}',
    b'{"manifest":"package: a\\nname: A\\n","PAGEID":"a","pageid":"b","version":null}',
    b' {"PageIds": null, "pageIds": [1, true, {"x": [[]]}], "other": -1.5e+3} trailing',
    b'[{"pageIds":["x"]}]',
    b'"text"',
    b"null",
    b'{"pageIds":["\\ud83d\\ude00\\u00e9\\/"]}',
]

APPSTORE_META = [
    b'{"version":{"pkg_path":"/pkgs/org.example.notes-1.2.wex","code":3},"name":"Notes"}',
    b'{"Version":{"PKG_PATH":"/a.wex"},"version":{"pkg_path":"/b.wex"}}',
    b'{"VERSION":{"Pkg_Path":null}} {"more":1}',
    b'{"version":{"pkg_path":7}}',
    b'{"version":[]}',
    b"null",
    b'["x"]',
]


# Connections for the request parser: a mode byte (1: raw, 0: structured), read sizes and the
# header bound, then the bytes; well-formed pairs and the framings that could be read two ways.
HTTP_REQUESTS = [
    b"GET / HTTP/1.1\r\nHost: a\r\n\r\nGET /b?x=1 HTTP/1.1\r\nHost: a\r\n\r\n",
    b"POST /api HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhelloGET / HTTP/1.0\r\n\r\n",
    b"POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;a=b\r\nabc\r\n0\r\nX: y\r\n\r\n",
    b"POST /u HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
    b"POST /u HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    b"POST /u HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
    b"GET / HTTP/1.1\r\nContent-Length: 28\r\n\r\nGET /x HTTP/1.1\r\nHost: x\r\n\r\n",
    b"POST / HTTP/1.1\r\nX: a\r\n b\r\nContent-Length: +1\r\n\r\nz",
    b"POST / HTTP/1.1\nContent-Length: 1\n\nz",
    b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0x5\r\nhello\r\n0\r\n\r\n",
    b"PUT /a%20b HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n",
    b"POST /u HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\nhello",
    b"POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    b"POST /u HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
    b"GET /v HTTP/2.0\r\n\r\n",
]


def write(dir_, name, data):
    os.makedirs(dir_, exist_ok=True)
    with open(os.path.join(dir_, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


RANGE_HEADERS = [
    (100, b"0-9"),
    (100, b"-10"),
    (100, b"90-"),
    (100, b"0-1, 5-6,3-4"),
    (100, b"0-4,2-8,9-9,-1"),
    (10, b" ,0-1,,200-"),
    (1000, b",".join(b"%d-%d" % (i * 3, i * 3) for i in range(70))),
    (0, b"0-"),
    (5000, b"0-99999999999999999999"),
]


def main(out):
    for name, data in unzip_seeds().items():
        write(os.path.join(out, "unzip"), name, data)
    for name, data in untar_seeds().items():
        write(os.path.join(out, "untar"), name, data)
    for name, text in DESCRIPTORS.items():
        write(os.path.join(out, "descriptor"), name, text)
        write(os.path.join(out, "text_rewrite"), name, text)
    for name, text in TEMPLATES.items():
        write(os.path.join(out, "text_rewrite"), name, text)
        write(os.path.join(out, "descriptor"), name, text)
    for kind in ICON_KINDS:
        for w, h in ((1, 1), (16, 9), (40, 40)):
            write(os.path.join(out, "icon"), f"{kind}-{w}x{h}", png_tool.make(kind, w, h)[0])
    # Raw image descriptions: width and height (two bytes each, little-endian, minus one), colour
    # type index, then pixel bytes.
    for w, h, kind in ((31, 31, 3), (255, 127, 1), (0, 0, 0), (99, 9, 2)):
        desc = bytes([w & 0xFF, w >> 8, h & 0xFF, h >> 8, kind]) + bytes(range(7, 250, 3))
        write(os.path.join(out, "icon"), f"raw-{w + 1}x{h + 1}", desc)
    for i, line in enumerate(FLAG_LINES):
        write(os.path.join(out, "flags"), str(i), "\0".join(line))
    for name, data in http_multipart_seeds().items():
        write(os.path.join(out, "http_multipart"), name, data)
    # A record byte before each body.
    for i, body in enumerate(JSON_BODIES):
        write(os.path.join(out, "json_request"), str(i), bytes([i % 3]) + body)
    write(os.path.join(out, "json_request"), "nested", b"\x01" + b"[" * 600 + b"]" * 600)
    for i, body in enumerate(APPSTORE_META):
        write(os.path.join(out, "appstore_meta"), str(i), body)
    # Two bytes of size and mode (0x80: "bytes=" put first), then the rest of the header.
    for i, (size, header) in enumerate(RANGE_HEADERS):
        write(os.path.join(out, "http_range"), str(i), bytes([size & 0xFF, 0x80 | size >> 8]) + header)
    for i, data in enumerate(HTTP_REQUESTS):
        # Whole reads and a 64 KiB bound, then reads of 1 to 8 bytes and a small bound.
        write(os.path.join(out, "http_request"), f"{i}-whole", b"\x01\x00\xff\xff" + data)
        write(os.path.join(out, "http_request"), f"{i}-pieces", b"\x01\x03\x00\x05\x02\x03\x10" + data)
    # Structured: read sizes, method, target, two fields, a chunked body, the second body.
    write(os.path.join(out, "http_request"), "structured",
          b"\x00\x01\x07\x00\x04/abc\x02\x03k1\x04v a1\x01\x02k2\x00\x00\x02\x10"
          b"0123456789abcdef\x05\x01\x00\x03\x00\x03")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        raise SystemExit("usage: make_seeds.py DIR")
    main(sys.argv[1])
