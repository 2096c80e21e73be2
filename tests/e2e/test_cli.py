"""The wex-cloner binary run from the command line, its clones checked with Python's readers."""

import gzip
import io
import os
import pathlib
import shutil
import signal
import stat
import subprocess
import tarfile
import tempfile
import unittest
import zipfile

import fixtures as fx

BINARY = os.environ.get("WEX_CLONER", "wex-cloner")

USAGE = ("Usage: wex-cloner -input <file.wex> -count <n>\n"
         "       wex-cloner -web (Start web interface)\n")


class CliTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="wex-e2e-")
        self.tmp = os.path.join(self.root, "tmp")      # TMPDIR of the program
        self.work = os.path.join(self.root, "work")    # its working directory
        self.inputs = os.path.join(self.root, "in")
        for d in (self.tmp, self.work, self.inputs):
            os.mkdir(d)

    def tearDown(self):
        shutil.rmtree(self.root)

    def run_cli(self, *args):
        env = dict(os.environ, TMPDIR=self.tmp)
        proc = subprocess.run([BINARY, *args], cwd=self.work, env=env, capture_output=True,
                              timeout=600)
        # Every end the program brings about removes its session and extraction folders.
        self.assertEqual(fx.leftovers(self.tmp), [], "temporary folders left behind")
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()

    def input_path(self, name):
        return os.path.join(self.inputs, name)

    def outputs(self):
        return sorted(os.listdir(self.work))

    # --- version 1 -------------------------------------------------------------------------

    def test_v1_clones_are_complete_packages(self):
        src = self.input_path("notes.wex")
        fx.write_zip(src, fx.V1_FILES)
        code, out, err = self.run_cli("-input", src, "-count", "3")
        self.assertEqual(code, 0, out + err)
        self.assertEqual(self.outputs(), [f"notes-clone{n}.wex" for n in (1, 2, 3)])
        self.assertTrue(out.startswith(f"Extracting {src} to {self.tmp}/wex-clone-"), out)
        lines = out.splitlines()
        self.assertEqual(lines[1:], [f"Generating notes-clone{n}.wex..." for n in (1, 2, 3)])
        self.assertIn("[unzip] 开始解压", err)

        expected_order = fx.sorted_walk(fx.V1_FILES)
        for n in (1, 2, 3):
            path = os.path.join(self.work, f"notes-clone{n}.wex")
            with self.subTest(clone=n):
                members = fx.zip_members(path)
                self.assertEqual([i.filename for i, _ in members], expected_order)
                for info, data in members:
                    non_ascii = any(ord(c) > 127 for c in info.filename)
                    self.assertEqual(info.flag_bits, 0x08 | (0x800 if non_ascii else 0))
                    self.assertEqual(info.compress_type, zipfile.ZIP_DEFLATED)
                    self.assertEqual((info.create_system, info.create_version,
                                      info.extract_version), (0, 20, 20))
                    self.assertEqual(info.external_attr, 0)
                    self.assertEqual(info.date_time, (1980, 0, 0, 0, 0, 0))
                    self.assertEqual(info.extra, b"")
                    if info.filename == "manifest.yml":
                        self.assertEqual(data.decode(), fx.manifest_v1_clone(n))
                    elif info.filename != "icon.png":
                        self.assertEqual(data, fx.V1_FILES[info.filename], info.filename)
                test = subprocess.run(["unzip", "-tq", path], capture_output=True)
                self.assertEqual(test.returncode, 0, test.stdout)

        # Running again into the same folder overwrites the clones; a ZIP package records no
        # times, so they come out byte for byte the same.
        first = [pathlib.Path(self.work, f).read_bytes() for f in self.outputs()]
        code, out, err = self.run_cli("-input", src, "-count", "3")
        self.assertEqual(code, 0, out + err)
        self.assertEqual([pathlib.Path(self.work, f).read_bytes() for f in self.outputs()],
                         first)

    def test_v1_icon_carries_the_clone_number(self):
        src = self.input_path("notes.wex")
        fx.write_zip(src, fx.V1_FILES)
        code, out, err = self.run_cli("-input", src, "-count", "2")
        self.assertEqual(code, 0, out + err)
        source = fx.decode_png(fx.ICON)
        for n in (1, 2):
            with zipfile.ZipFile(os.path.join(self.work, f"notes-clone{n}.wex")) as z:
                marked = fx.decode_png(z.read("icon.png"))
            self.assertEqual(marked[:3], (256, 256, 3))  # opaque source stays RGB
            chunks = marked[4]
            self.assertEqual((chunks[0], set(chunks[1:-1]), chunks[-1]), ("IHDR", {"IDAT"}, "IEND"))
            changed = {(x, y) for y in range(256) for x in range(256)
                       if fx.pixel_at(marked, x, y) != fx.pixel_at(source, x, y)}
            self.assertTrue(changed, "the icon was not marked")
            for x, y in changed:
                self.assertTrue(188 <= x <= 243 and 12 <= y <= 115, (x, y))
                self.assertEqual(fx.pixel_at(marked, x, y), (255, 255, 255, 255))
            # White 8 x 8 blocks: a changed pixel's whole block is changed.
            for x, y in changed:
                bx, by = 188 + (x - 188) // 8 * 8, 12 + (y - 12) // 8 * 8
                block = {(bx + i, by + j) for i in range(8) for j in range(8)}
                self.assertTrue(block <= changed, (x, y))

    def test_icon_color_flag_colours_the_digits(self):
        src = self.input_path("notes.wex")
        fx.write_zip(src, fx.V1_FILES)
        source = fx.decode_png(fx.ICON)
        for value, colour in (("#0a0", (0, 170, 0, 255)), ("ff8800", (255, 136, 0, 255))):
            with self.subTest(color=value):
                for f in self.outputs():
                    os.remove(os.path.join(self.work, f))
                code, out, err = self.run_cli("-input", src, "-count", "1", "-icon-color", value)
                self.assertEqual(code, 0, out + err)
                with zipfile.ZipFile(os.path.join(self.work, "notes-clone1.wex")) as z:
                    marked = fx.decode_png(z.read("icon.png"))
                changed = {fx.pixel_at(marked, x, y) for y in range(256) for x in range(256)
                           if fx.pixel_at(marked, x, y) != fx.pixel_at(source, x, y)}
                self.assertEqual(changed, {colour})

    def test_clones_are_written_into_the_working_directory(self):
        src = self.input_path("original_notes")  # no extension, "original_" prefix
        fx.write_zip(src, fx.V1_FILES)
        code, out, err = self.run_cli("-input", src)
        self.assertEqual(code, 0, out + err)
        self.assertEqual(self.outputs(), ["notes-clone1.wex"])
        self.assertEqual(sorted(os.listdir(self.inputs)), ["original_notes"])

    def test_count_is_clamped(self):
        src = self.input_path("a.wex")
        fx.write_zip(src, {"manifest.yml": b"package: a.b\nname: A\n"})
        for count, made in (("0", 1), ("-5", 1), ("1000", 999)):
            with self.subTest(count=count):
                for f in self.outputs():
                    os.remove(os.path.join(self.work, f))
                code, out, err = self.run_cli("-input", src, f"-count={count}")
                self.assertEqual(code, 0, out + err)
                self.assertEqual(len(self.outputs()), made)
                self.assertIn(f"a-clone{made}.wex", self.outputs())
        with zipfile.ZipFile(os.path.join(self.work, "a-clone999.wex")) as z:
            self.assertEqual(z.read("manifest.yml"), b"package: a.b.clone999\nname: A (Clone 999)\n")

    def test_name_pattern_and_icon_color_flags(self):
        src = self.input_path("a.wex")
        fx.write_zip(src, {"manifest.yml": b"package: a.b\nname: A\n"})
        for args, name in ((["-name-pattern", " No.%d"], b"A No.2"),
                           (["-name-pattern=-%d-%%"], b"A-2-%"),
                           (["-name-pattern="], b"A (Clone 2)"),
                           (["-icon-color", "#0a0"], b"A (Clone 2)"),
                           (["-icon-color=FF8800", "-name-pattern", " v%d"], b"A v2")):
            with self.subTest(args=args):
                for f in self.outputs():
                    os.remove(os.path.join(self.work, f))
                code, out, err = self.run_cli("-input", src, "-count", "2", *args)
                self.assertEqual(code, 0, out + err)
                with zipfile.ZipFile(os.path.join(self.work, "a-clone2.wex")) as z:
                    self.assertEqual(z.read("manifest.yml"), b"package: a.b.clone2\nname: " + name + b"\n")
        for value, reason in (("", "empty"), ("#", "invalid length"), ("12345", "invalid length")):
            with self.subTest(color=value):
                code, out, err = self.run_cli("-input", src, "-icon-color", value)
                self.assertEqual(code, 2)
                self.assertTrue(err.startswith(f'invalid value "{value}" for flag -icon-color: {reason}\n'
                                               f"Usage of {BINARY}:\n"), err)

    # --- version 2 -------------------------------------------------------------------------

    def test_v2_clones_are_complete_packages(self):
        src = self.input_path("board.wex")
        fx.write_tar(src, fx.V2_FILES, dirs=["bin"])
        code, out, err = self.run_cli("-input", src, "-count", "2")
        self.assertEqual(code, 0, out + err)
        lines = out.splitlines()
        self.assertTrue(lines[0].startswith(f"Extracting {src} to {self.tmp}/wex-clone-"))
        self.assertTrue(lines[1].startswith(f"Extracting v2 {src} to {self.tmp}/wex-clone-v2-"))
        self.assertEqual(lines[2:], ["Generating board-clone1.wex...", "Generating board-clone2.wex..."])
        self.assertIn("[unzip] 打开 ZIP 文件失败", err)

        expected = fx.sorted_walk(list(fx.V2_FILES) + ["bin"])
        for n in (1, 2):
            path = os.path.join(self.work, f"board-clone{n}.wex")
            with self.subTest(clone=n):
                members = fx.tar_members(path)
                self.assertEqual([m.name for m, _ in members], expected)
                for m, data in members:
                    if m.name == "bin":
                        self.assertTrue(m.isdir())
                        self.assertEqual(m.mode, 0o755)
                        continue
                    self.assertTrue(m.isfile())
                    self.assertEqual(m.mode, 0o755 if m.name == "bin/server" else 0o644)
                    want = {
                        "package.yml": fx.package_v2_clone(n).encode(),
                        "manifest.yml": fx.manifest_v2_clone(n).encode(),
                    }.get(m.name, fx.V2_FILES[m.name])
                    if m.name != "icon.png":
                        self.assertEqual(data, want, m.name)
                    self.assertEqual(m.size, len(data))
                listing = subprocess.run(["tar", "-tvf", path], capture_output=True)
                self.assertEqual(listing.returncode, 0, listing.stderr)
                self.assertIn(b"bin/server", listing.stdout)
                self.assertEqual(os.path.getsize(path) % 512, 0)

    def test_v2_made_by_gnu_tar_with_dot_entry(self):
        tree = os.path.join(self.root, "tree")
        os.makedirs(os.path.join(tree, "sub"))
        for name, data in fx.V2_FILES.items():
            os.makedirs(os.path.dirname(os.path.join(tree, name)), exist_ok=True)
            with open(os.path.join(tree, name), "wb") as f:
                f.write(data)
        os.symlink("package.yml", os.path.join(tree, "link.yml"))
        src = self.input_path("board.wex")
        subprocess.run(["tar", "-cf", src, "-C", tree, "."], check=True)
        code, out, err = self.run_cli("-input", src)
        self.assertEqual(code, 0, out + err)
        names = [m.name for m, _ in fx.tar_members(os.path.join(self.work, "board-clone1.wex"))]
        self.assertEqual(names, fx.sorted_walk(list(fx.V2_FILES) + ["bin", "sub"]))

    # --- command line ----------------------------------------------------------------------

    def test_count_without_input_prints_usage(self):
        for args in (["-count", "3"], ["-web=false"], ["-count", "1"]):
            with self.subTest(args=args):
                code, out, err = self.run_cli(*args)
                self.assertEqual((code, out, err), (1, USAGE, ""))

    def test_interrupted_run_removes_its_folders(self):
        src = self.input_path("big.wex")
        fx.write_zip(src, {"manifest.yml": b"package: a.b\n", "icon.png": fx.ICON})
        env = dict(os.environ, TMPDIR=self.tmp)
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                proc = subprocess.Popen([BINARY, "-input", src, "-count", "999"], cwd=self.work,
                                        env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)
                try:
                    while not proc.stdout.readline().startswith(b"Generating"):
                        pass
                    self.assertNotEqual(fx.leftovers(self.tmp), [])  # the run's folders exist
                    proc.send_signal(sig)
                    proc.stdout.read()
                    # Killed by the signal itself, as a shell loop or make expects.
                    self.assertEqual(proc.wait(timeout=60), -sig)
                finally:
                    proc.stdout.close()
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                self.assertEqual(fx.leftovers(self.tmp), [])
                # Only complete clones stay: no unfinished file under any name.
                for name in os.listdir(self.work):
                    self.assertRegex(name, r"^big-clone[0-9]+\.wex$")
                    zipfile.ZipFile(os.path.join(self.work, name)).testzip()

    def test_help_and_flag_errors(self):
        code, out, err = self.run_cli("-h")
        self.assertEqual((code, out), (0, ""))
        self.assertEqual(err, f"Usage of {BINARY}:\n"
                              "  -count int\n    \tNumber of clones to generate (default 1)\n"
                              "  -icon-color value\n    \tColour of the clone number on the icon: "
                              "rgb or rrggbb in hex, with or without # (default ffffff)\n"
                              "  -input string\n    \tPath to the input wex file\n"
                              "  -name-pattern string\n    \tSuffix of the clones' display names; "
                              "%d is the clone number (default \" (Clone %d)\")\n"
                              "  -web\n    \tStart web server\n")
        code, out, err = self.run_cli("-nope")
        self.assertEqual(code, 2)
        self.assertTrue(err.startswith("flag provided but not defined: -nope\nUsage of "), err)
        code, out, err = self.run_cli("-count", "many")
        self.assertEqual(code, 2)
        self.assertIn('invalid value "many" for flag -count', err)

    def test_session_base_directory_that_cannot_be_made(self):
        env = dict(os.environ, TMPDIR=os.path.join(self.root, "missing"))
        proc = subprocess.run([BINARY, "-input", "x.wex"], cwd=self.work, env=env,
                              capture_output=True, timeout=60)
        self.assertEqual(proc.returncode, 2)
        self.assertRegex(proc.stderr.decode(),
                         r"^mkdir .*/missing/wex-sessions-\d+: no such file or directory\n$")
        self.assertEqual(proc.stdout, b"")

    def test_web_mode_is_chosen_without_flags(self):
        # The web service is chosen for no flags, a lone non-flag, and -web with -input; in
        # every case the input is not cloned. It connects to the platform first: without the
        # platform's certificates it stops there, with status 1.
        src = self.input_path("a.wex")
        fx.write_zip(src, {"manifest.yml": b"package: a.b\n"})
        os.environ["WEX_CLONER_PLATFORM_ROOT"] = os.path.join(self.root, "no-platform")
        try:
            for args in ([], ["a.wex"], ["-web", "-input", src]):
                with self.subTest(args=args):
                    code, out, err = self.run_cli(*args)
                    self.assertEqual((code, out), (1, ""))
                    self.assertRegex(err, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Initial Qvx Api "
                                          r"failed: open .*/no-platform/run/certs/\S+: no such "
                                          r"file or directory\n$")
                    self.assertEqual(self.outputs(), [])
        finally:
            del os.environ["WEX_CLONER_PLATFORM_ROOT"]

    # --- failures --------------------------------------------------------------------------

    def test_failures(self):
        def zip_with(files):
            def make(path):
                fx.write_zip(path, files)
            return make

        def zip_escaping(path):
            with zipfile.ZipFile(path, "w") as z:
                z.writestr("manifest.yml", b"package: a.b\n")
                z.writestr("../escaped.txt", b"x")

        def zip_damaged(path):
            fx.write_zip(path, {"manifest.yml": b"package: a.b\n" + b"y" * 5000})
            with open(path, "r+b") as f:
                f.seek(60)  # inside the compressed data of the only entry
                byte = f.read(1)[0]
                f.seek(60)
                f.write(bytes([byte ^ 0xFF]))

        def zip_bzip2(path):
            with zipfile.ZipFile(path, "w", zipfile.ZIP_BZIP2) as z:
                z.writestr("manifest.yml", b"package: a.b\n")

        def zip_encrypted(path):
            with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
                z.writestr("manifest.yml", b"package: a.b\n")
            data = bytearray(open(path, "rb").read())
            for sig, flags_at in ((b"PK\x03\x04", 6), (b"PK\x01\x02", 8)):
                at = data.index(sig) + flags_at
                data[at] |= 1  # traditional encryption
            open(path, "wb").write(bytes(data))

        def zip_cut(path):
            fx.write_zip(path, {"manifest.yml": b"package: a.b\n"})
            data = open(path, "rb").read()
            open(path, "wb").write(data[:len(data) - 30])

        def tar_gzip(path):
            fx.write_tar(path + ".tar", fx.V2_FILES)
            with open(path + ".tar", "rb") as f, gzip.open(path, "wb") as g:
                g.write(f.read())
            os.remove(path + ".tar")

        def tar_escaping(path):
            files = dict(fx.V2_FILES)
            files["../../escaped.txt"] = b"x"
            fx.write_tar(path, files)

        def tar_without_package_id(path):
            fx.write_tar(path, {"package.yml": b"name: X\n", "manifest.yml": b"a: b\n"})

        cases = [
            ("missing input", None, "failed to untar: open {src}: no such file or directory"),
            ("folder as input", os.mkdir, "failed to untar: read {src}: is a directory"),
            ("empty file", lambda p: open(p, "wb").close(),
             "failed to read package.yml: open {tmp}/wex-clone-v2-*/package.yml: "
             "no such file or directory"),
            ("zip without manifest", zip_with({"icon.png": fx.ICON}),
             "failed to read manifest.yml: open {tmp}/wex-clone-*/manifest.yml: "
             "no such file or directory"),
            # A ZIP that fails part-way is retried as TAR, but reports the ZIP reader's reason.
            ("zip entry leaving the folder", zip_escaping,
             "failed to untar: illegal file path: {tmp}/escaped.txt"),
            ("damaged zip", zip_damaged, "failed to untar: Zlib error: data error"),
            ("zip with an unsupported method", zip_bzip2,
             "failed to untar: Compression method not supported"),
            ("encrypted zip", zip_encrypted, "failed to untar: No password provided"),
            ("zip cut before its central directory", zip_cut,
             "failed to untar: Not a zip archive"),
            ("gzip-compressed tar", tar_gzip, "failed to untar: Unrecognized archive format"),
            ("tar entry leaving the folder", tar_escaping, "failed to untar: illegal file path: "),
            ("tar without package id", tar_without_package_id, "package id not found"),
        ]
        for name, make, message in cases:
            with self.subTest(name):
                src = self.input_path("bad.wex")
                if os.path.isdir(src):
                    os.rmdir(src)
                elif os.path.exists(src):
                    os.remove(src)
                if make:
                    make(src)
                code, out, err = self.run_cli("-input", src, "-count", "2")
                self.assertEqual(code, 1)
                last = out.splitlines()[-1]
                prefix, _, rest = message.format(src=src, tmp=self.tmp).partition("*")
                self.assertTrue(last.startswith("Error processing wex: " + prefix), last)
                self.assertTrue(last.endswith(rest), last)
                self.assertEqual(self.outputs(), [])
                self.assertFalse(os.path.exists(os.path.join(self.root, "escaped.txt")))

    def test_zip_symlink_entry_is_a_plain_file(self):
        src = self.input_path("link.wex")
        with zipfile.ZipFile(src, "w") as z:
            z.writestr("manifest.yml", b"package: a.b\n")
            info = zipfile.ZipInfo("link")
            info.create_system = 3
            info.external_attr = (stat.S_IFLNK | 0o777) << 16
            z.writestr(info, "/etc/passwd")
        code, out, err = self.run_cli("-input", src)
        self.assertEqual(code, 0, out + err)
        with zipfile.ZipFile(os.path.join(self.work, "link-clone1.wex")) as z:
            self.assertEqual(z.read("link"), b"/etc/passwd")

    def test_zip_root_and_absolute_entries(self):
        # "./" names the extraction folder itself and is skipped; an absolute name is placed
        # below the folder.
        src = self.input_path("odd.wex")
        with zipfile.ZipFile(src, "w") as z:
            z.writestr("./", b"")
            z.writestr("/abs/x.txt", b"absolute")
            z.writestr("manifest.yml", b"package: a.b\n")
        code, out, err = self.run_cli("-input", src)
        self.assertEqual(code, 0, out + err)
        members = fx.zip_members(os.path.join(self.work, "odd-clone1.wex"))
        self.assertEqual([(i.filename, d) for i, d in members],
                         [("abs/x.txt", b"absolute"), ("manifest.yml", b"package: a.b.clone1\n")])

    def test_tar_links_are_skipped(self):
        src = self.input_path("links.wex")
        with tarfile.open(src, "w", format=tarfile.USTAR_FORMAT) as t:
            for name, data in (("package.yml", b"package: a.b\n"), ("manifest.yml", b"x: 1\n")):
                info = tarfile.TarInfo(name)
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
            for kind, name in ((tarfile.SYMTYPE, "sym"), (tarfile.LNKTYPE, "hard")):
                info = tarfile.TarInfo(name)
                info.type = kind
                info.linkname = "/etc/passwd" if kind == tarfile.SYMTYPE else "package.yml"
                t.addfile(info)
        code, out, err = self.run_cli("-input", src)
        self.assertEqual(code, 0, out + err)
        names = [m.name for m, _ in fx.tar_members(os.path.join(self.work, "links-clone1.wex"))]
        self.assertEqual(names, ["manifest.yml", "package.yml"])


if __name__ == "__main__":
    unittest.main()
