#!/usr/bin/env python3
"""Writes two small sample packages into the folder given (default: samples/):
notes.wex (version 1, ZIP) and board.wex (version 2, TAR), each with a 256 x 256 icon."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
import fixtures as fx  # noqa: E402

out = sys.argv[1] if len(sys.argv) > 1 else "samples"
os.makedirs(out, exist_ok=True)
fx.write_zip(os.path.join(out, "notes.wex"), fx.V1_FILES)
fx.write_tar(os.path.join(out, "board.wex"), fx.V2_FILES, dirs=["bin"])
print(os.path.join(out, "notes.wex"))
print(os.path.join(out, "board.wex"))
