#!/usr/bin/env python3
"""Package helper for the browser tests, built on Python's own zipfile and tarfile.

  wexfile.py make <dir>   writes the test packages into <dir> and prints their paths
  wexfile.py read <file>  prints, as JSON, the form of a package and its descriptor texts
"""

import io
import json
import os
import sys
import tarfile
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
import fixtures as fx  # noqa: E402

# A title that is markup: the page must show it as text.
HOSTILE_TITLE = '<img src=x onerror="window.__injected=1">Hostile <b>App</b>'

HOSTILE_MANIFEST = f"""\
package: org.example.hostile
name: '{HOSTILE_TITLE}'
version: 1.0.0
application:
  subdomain: hostile
"""


def make(out):
    os.makedirs(out, exist_ok=True)
    paths = {
        "notes": os.path.join(out, "notes.wex"),
        "board": os.path.join(out, "board.wex"),
        "hostile": os.path.join(out, "hostile.wex"),
        "notpackage": os.path.join(out, "broken.wex"),
        "text": os.path.join(out, "readme.txt"),
    }
    fx.write_zip(paths["notes"], fx.V1_FILES)
    fx.write_tar(paths["board"], fx.V2_FILES, dirs=["bin"])
    files = dict(fx.V1_FILES)
    files["manifest.yml"] = HOSTILE_MANIFEST.encode()
    files.pop("qvx-manifest.yml", None)
    fx.write_zip(paths["hostile"], files)
    with open(paths["notpackage"], "wb") as f:
        f.write(b"this is neither a ZIP nor a TAR archive\n" * 4)
    with open(paths["text"], "w") as f:
        f.write("not a package\n")
    print(json.dumps({"paths": paths, "hostileTitle": HOSTILE_TITLE}))


def read(path):
    with open(path, "rb") as f:
        data = f.read()
    out = {"format": None, "names": [], "manifest": None, "package": None}
    if zipfile.is_zipfile(io.BytesIO(data)):
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            bad = z.testzip()
            if bad is not None:
                raise SystemExit(f"bad CRC in {bad}")
            out["format"] = "zip"
            out["names"] = z.namelist()
            for key in ("manifest", "package"):
                if f"{key}.yml" in out["names"]:
                    out[key] = z.read(f"{key}.yml").decode("utf-8", "replace")
    else:
        with tarfile.open(fileobj=io.BytesIO(data), mode="r:") as t:
            out["format"] = "tar"
            out["names"] = t.getnames()
            for key in ("manifest", "package"):
                for m in t.getmembers():
                    if m.name.lstrip("./") == f"{key}.yml" and m.isfile():
                        out[key] = t.extractfile(m).read().decode("utf-8", "replace")
    print(json.dumps(out, ensure_ascii=False))


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("make", "read"):
        raise SystemExit(__doc__)
    (make if sys.argv[1] == "make" else read)(sys.argv[2])
