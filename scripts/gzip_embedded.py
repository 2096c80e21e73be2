#!/usr/bin/env python3
"""Prepares one file for embedding in the program (run by the build, see src/web/CMakeLists.txt):

    gzip_embedded.py INPUT GZIP_OUT ETAG_OUT

GZIP_OUT gets INPUT's gzip form (level 9, no file name, time 0 and a fixed OS byte, so the same
input always gives the same bytes) when that is smaller than 90% of INPUT, else nothing: an
empty file, served as "no gzip form". ETAG_OUT gets INPUT's strong entity tag, the first 16 hex
digits of the SHA-256 of its bytes in double quotes, without a line break.

Each output is written to a temporary name first and then renamed, so that an interrupted build
leaves no half-written file behind."""

import gzip
import hashlib
import os
import sys

KEEP_BELOW = 0.9


def write(path, data):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main(argv):
    if len(argv) != 4:
        print("usage: gzip_embedded.py INPUT GZIP_OUT ETAG_OUT", file=sys.stderr)
        return 2
    src, gz_out, etag_out = argv[1:]
    with open(src, "rb") as f:
        data = f.read()
    packed = bytearray(gzip.compress(data, compresslevel=9, mtime=0))
    packed[9] = 255  # OS "unknown": the header must not depend on the building machine
    if len(packed) >= KEEP_BELOW * len(data):
        packed = b""
    write(gz_out, bytes(packed))
    tag = '"' + hashlib.sha256(data).hexdigest()[:16] + '"'
    write(etag_out, tag.encode("ascii"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
