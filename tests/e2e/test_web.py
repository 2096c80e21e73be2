"""The web service end to end: the real binary against the stand-in platform, over HTTP.

Packages the service writes are read back with Python's zipfile and tarfile.
"""

import io
import json
import os
import re
import socket
import subprocess
import tarfile
import threading
import time
import unittest
import zipfile

import fixtures as fx
import webharness as wh

JSON = "application/json; charset=utf-8"
TEXT = "text/plain; charset=utf-8"
NOT_FOUND = b"404 page not found"


def zip_names(data):
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        return sorted(z.namelist())


def zip_member(data, name):
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        return z.read(name)


def tar_member(data, name):
    with tarfile.open(fileobj=io.BytesIO(data)) as t:
        return t.extractfile(name).read()


class WebTestBase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stack = wh.Stack()
        cls.svc = cls.stack.service
        cls.platform = cls.stack.platform

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    # helpers

    def assertJson(self, resp, status, body):
        self.assertEqual((resp.status, resp.header("Content-Type")), (status, JSON), resp.body)
        self.assertEqual(resp.json(), body)
        # Compact, keys sorted.
        self.assertEqual(resp.body, json.dumps(body, separators=(",", ":"), sort_keys=True,
                                               ensure_ascii=False).encode())

    def assertText(self, resp, status, text):
        self.assertEqual((resp.status, resp.header("Content-Type"), resp.body),
                         (status, TEXT, text.encode() if isinstance(text, str) else text))

    def upload(self, name="notes.wex", data=None, **fields):
        if data is None:
            data = self.notes_package()
        return self.svc.post_form("/upload", {k: str(v) for k, v in fields.items()},
                                  [("file", name, data)])

    def upload_session(self, name="notes.wex", count=2, data=None):
        r = self.upload(name, data, count=count)
        self.assertEqual(r.status, 200, r.body)
        return r.json()["sessionId"], r.json()["files"]

    _notes = None

    @classmethod
    def notes_package(cls):
        if cls._notes is None:
            cls._notes = cls.make_notes_package()
        return cls._notes

    @staticmethod
    def make_notes_package():
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
            for name, data in fx.V1_FILES.items():
                z.writestr(name, data)
        return buf.getvalue()

    @staticmethod
    def board_package():
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as t:
            for name, data in fx.V2_FILES.items():
                info = tarfile.TarInfo(name)
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
        return buf.getvalue()

    def wait_until(self, predicate, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return True
            time.sleep(0.05)
        return predicate()

    def installed(self, uid):
        r = self.svc.get("/get-all-wex", headers={"X-HC-User-ID": uid})
        self.assertEqual(r.status, 200)
        return [item["deploy_id"] for item in r.json().get("data", [])]


class ServerTest(WebTestBase):
    """Routes, the page, the editor files, the install route and framework behaviour."""

    def test_page(self):
        r = self.svc.get("/")
        self.assertEqual((r.status, r.header("Content-Type")), (200, "text/html; charset=utf-8"))
        with open(os.path.join(wh.REPO, "web", "index.html"), "rb") as f:
            page = f.read()
        self.assertEqual(r.body, page)

    def test_unrouted_paths_and_methods(self):
        for method, path in [("GET", "/nothing"), ("GET", "/upload"), ("HEAD", "/"),
                             ("PUT", "/upload"), ("DELETE", "/download/a/b"),
                             ("POST", "/cleanup/abc"), ("GET", "/static-files"),
                             ("GET", "/download/a"), ("OPTIONS", "/")]:
            with self.subTest(method=method, path=path):
                r = self.svc.request(method, path)
                self.assertEqual(r.status, 404)
                if method != "HEAD":
                    self.assertText(r, 404, NOT_FOUND)

    def test_trailing_slash_redirects(self):
        cases = [("GET", "/get-all-wex/", 301, "/get-all-wex"),
                 ("GET", "/static", 301, "/static/"),
                 ("GET", "/wex-install", 301, "/wex-install/"),
                 ("POST", "/upload/", 307, "/upload"),
                 ("DELETE", "/cleanup/abc/", 307, "/cleanup/abc"),
                 ("GET", "/get-all-wex/?a=1", 301, "/get-all-wex?a=1")]
        for method, path, status, location in cases:
            with self.subTest(path=path):
                r = self.svc.request(method, path)
                self.assertEqual((r.status, r.header("Location")), (status, location))

    def test_editor_files_are_compiled_in(self):
        src = os.path.join(wh.REPO, "node_modules", "monaco-editor", "min", "vs")
        for rel, ctype in [("loader.js", "text/javascript; charset=utf-8"),
                           ("editor/editor.main.css", "text/css; charset=utf-8"),
                           ("base/browser/ui/codicons/codicon/codicon.ttf", "font/ttf")]:
            with self.subTest(rel=rel):
                with open(os.path.join(src, rel), "rb") as f:
                    want = f.read()
                r = self.svc.get("/static/vs/" + rel)
                self.assertEqual((r.status, r.header("Content-Type")), (200, ctype))
                self.assertEqual(r.body, want)
                h = self.svc.request("HEAD", "/static/vs/" + rel)
                self.assertEqual((h.status, h.body), (200, b""))
                self.assertEqual(h.header("Content-Length"), str(len(want)))
        r = self.svc.get("/static/vs/loader.js", headers={"Range": "bytes=0-9"})
        self.assertEqual((r.status, len(r.body)), (206, 10))
        self.assertText(self.svc.get("/static/vs/missing.js"), 404, NOT_FOUND)
        # A folder lists its entries; without its slash it is redirected.
        r = self.svc.get("/static/")
        self.assertEqual((r.status, r.header("Content-Type")), (200, "text/html; charset=utf-8"))
        self.assertIn(b'<a href="vs/">vs/</a>', r.body)
        r = self.svc.get("/static/vs")
        self.assertEqual((r.status, r.header("Location")), (301, "vs/"))
        self.assertIn(b'<a href="loader.js">loader.js</a>', self.svc.get("/static/vs/").body)

    def test_install_route_serves_files_of_sessions_only(self):
        sid, files = self.upload_session()
        path = f"/wex-install/{sid}/output/{files[0]}"
        with open(os.path.join(self.svc.base, sid, "output", files[0]), "rb") as f:
            want = f.read()
        r = self.svc.get(path)
        self.assertEqual((r.status, r.body), (200, want))
        # Bytes to save, never something a browser would display or sniff.
        self.assertEqual(r.header("Content-Type"), "application/octet-stream")
        self.assertEqual(r.header("Content-Disposition"), f'attachment; filename="{files[0]}"')
        self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")
        self.assertEqual(r.header("Accept-Ranges"), "bytes")
        self.assertEqual(self.svc.request("HEAD", path).header("Content-Length"), str(len(want)))
        # No listing, no folders.
        for p in [f"/wex-install/{sid}/", f"/wex-install/{sid}", f"/wex-install/{sid}/output",
                  "/wex-install/", f"/wex-install/{sid}/output/nothing.wex"]:
            with self.subTest(path=p):
                self.assertText(self.svc.get(p), 404, NOT_FOUND)
        # A file beside the base directory cannot be reached.
        secret = os.path.join(self.svc.tmp, "secret.txt")
        with open(secret, "w") as f:
            f.write("secret")
        base = os.path.basename(self.svc.base)
        for p in ["/wex-install/../secret.txt", "/wex-install/%2e%2e/secret.txt",
                  f"/wex-install/{sid}/../../secret.txt", "/wex-install/..%2fsecret.txt",
                  f"/wex-install/../{base}/{sid}/output/{files[0]}/../../../../secret.txt"]:
            with self.subTest(path=p):
                r = self.svc.get(p)
                self.assertNotIn(b"secret", r.body)
                self.assertIn(r.status, (301, 404))

    def test_install_route_ranges_and_conditions(self):
        sid, files = self.upload_session()
        path = f"/wex-install/{sid}/output/{files[0]}"
        full = self.svc.get(path)
        size = len(full.body)
        last_modified = full.header("Last-Modified")
        self.assertRegex(last_modified, r"^\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT$")

        r = self.svc.get(path, headers={"Range": "bytes=0-9"})
        self.assertEqual((r.status, r.body), (206, full.body[:10]))
        self.assertEqual(r.header("Content-Range"), f"bytes 0-9/{size}")
        r = self.svc.get(path, headers={"Range": "bytes=-5"})
        self.assertEqual((r.status, r.body), (206, full.body[-5:]))
        r = self.svc.get(path, headers={"Range": f"bytes={size - 3}-"})
        self.assertEqual((r.status, r.body), (206, full.body[-3:]))

        r = self.svc.get(path, headers={"Range": "bytes=0-1,4-5"})
        self.assertEqual(r.status, 206)
        m = re.match(r"multipart/byteranges; boundary=(\S+)$", r.header("Content-Type"))
        self.assertIsNotNone(m)
        parts = [p for p in r.body.split(b"--" + m.group(1).encode()) if p.strip(b"-\r\n")]
        self.assertEqual(len(parts), 2)
        self.assertIn(f"Content-Range: bytes 0-1/{size}".encode(), parts[0])
        self.assertTrue(parts[0].endswith(b"\r\n\r\n" + full.body[0:2] + b"\r\n"))
        self.assertTrue(parts[1].endswith(b"\r\n\r\n" + full.body[4:6] + b"\r\n"))
        self.assertEqual(int(r.header("Content-Length")), len(r.body))

        r = self.svc.get(path, headers={"Range": f"bytes={size}-"})
        self.assertEqual((r.status, r.header("Content-Range")), (416, f"bytes */{size}"))
        r = self.svc.get(path, headers={"Range": "pages=1-2"})
        self.assertEqual(r.status, 416)

        r = self.svc.get(path, headers={"If-Modified-Since": last_modified})
        self.assertEqual((r.status, r.body), (304, b""))
        r = self.svc.request("HEAD", path, headers={"If-Modified-Since": last_modified})
        self.assertEqual(r.status, 304)
        r = self.svc.get(path, headers={"If-Modified-Since": "Mon, 01 Jan 2001 00:00:00 GMT"})
        self.assertEqual((r.status, r.body), (200, full.body))
        r = self.svc.get(path, headers={"If-Unmodified-Since": "Mon, 01 Jan 2001 00:00:00 GMT"})
        self.assertEqual(r.status, 412)
        # A range for an older version of the file gives the whole file.
        r = self.svc.get(path, headers={"Range": "bytes=0-9",
                                        "If-Range": "Mon, 01 Jan 2001 00:00:00 GMT"})
        self.assertEqual((r.status, r.body), (200, full.body))
        r = self.svc.get(path, headers={"Range": "bytes=0-9", "If-Range": last_modified})
        self.assertEqual((r.status, r.body), (206, full.body[:10]))

    def test_request_log(self):
        self.svc.get("/nothing-logged?x=1")
        line = self.svc.out.wait_for(lambda l: "/nothing-logged" in l, timeout=10)
        self.assertIsNotNone(line)
        self.assertRegex(line, r'^\[WEB\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| 404 \| .+ \| '
                               r'\s*127\.0\.0\.1 \| GET\s+"/nothing-logged\?x=1"\n$')

    def test_second_instance_on_the_same_port(self):
        tmp = os.path.join(self.stack.root, "tmp2")
        os.mkdir(tmp)
        env = dict(self.svc.env, TMPDIR=tmp)
        proc = subprocess.run([wh.BINARY], env=env, capture_output=True, timeout=120)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stdout.decode(),
                         f"Starting web server on http://0.0.0.0:{self.svc.port}\n"
                         "Open your browser to access the WEX Cloner interface.\n"
                         f"Failed to start server: listen tcp 0.0.0.0:{self.svc.port}: "
                         "bind: address already in use\n")
        self.assertEqual(os.listdir(tmp), [])  # the session base directory is removed

    def test_slow_client_does_not_block_others(self):
        # A connection that sends half a request holds its own thread only.
        with socket.create_connection(("127.0.0.1", self.svc.port)) as stuck:
            stuck.sendall(b"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n"
                          b"Content-Type: multipart/form-data; boundary=b\r\n\r\n--b")
            for _ in range(3):
                self.assertEqual(self.svc.get("/").status, 200)

    def test_concurrent_uploads_get_their_own_sessions(self):
        results = [None] * 6

        def one(i):
            results[i] = self.upload(f"app{i}.wex", count=2)

        threads = [threading.Thread(target=one, args=(i,)) for i in range(len(results))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        sids = set()
        for i, r in enumerate(results):
            self.assertEqual(r.status, 200, r.body)
            self.assertEqual(r.json()["files"], [f"app{i}-clone1.wex", f"app{i}-clone2.wex"])
            sids.add(r.json()["sessionId"])
        self.assertEqual(len(sids), len(results))


class SessionFileTest(WebTestBase):
    """Upload, download, bundle, install from a session, cleanup."""

    def test_upload_clones_and_answers_files(self):
        r = self.upload("notes.wex", count=2)
        self.assertEqual((r.status, r.header("Content-Type")), (200, JSON))
        body = r.json()
        self.assertEqual(sorted(body), ["files", "sessionId"])
        self.assertEqual(body["files"], ["notes-clone1.wex", "notes-clone2.wex"])
        self.assertRegex(body["sessionId"], r"^[0-9a-f]{16}$")
        sdir = os.path.join(self.svc.base, body["sessionId"])
        self.assertEqual(sorted(os.listdir(sdir)), ["original_notes.wex", "output"])
        with open(os.path.join(sdir, "original_notes.wex"), "rb") as f:
            self.assertEqual(f.read(), self.notes_package())
        clone = self.svc.get(f"/download/{body['sessionId']}/notes-clone2.wex").body
        self.assertEqual(zip_member(clone, "manifest.yml").decode(), fx.manifest_v1_clone(2))
        # Default colour: opaque white.
        icon = fx.decode_png(zip_member(clone, "icon.png"))
        source = fx.decode_png(fx.ICON)
        changed = {fx.pixel_at(icon, x, y) for y in range(64) for x in range(160, 256)
                   if fx.pixel_at(icon, x, y) != fx.pixel_at(source, x, y)}
        self.assertEqual(changed, {(255, 255, 255, 255)})

    def test_upload_count_and_fields(self):
        tiny = io.BytesIO()
        with zipfile.ZipFile(tiny, "w") as z:
            z.writestr("manifest.yml", "package: t.x\nname: T\n")
        tiny = tiny.getvalue()
        for count, made in [("0", 1), ("-5", 1), ("word", 1), ("", 1), ("3", 3), ("5000", 999)]:
            with self.subTest(count=count):
                r = self.upload("t.wex", tiny, count=count)
                self.assertEqual(r.status, 200, r.body)
                self.assertEqual(len(r.json()["files"]), made)
                self.svc.request("DELETE", "/cleanup/" + r.json()["sessionId"])
        r = self.upload("t.wex", tiny, count=1, name_pattern=" [copy %d]", icon_color="#f00")
        clone = self.svc.get(f"/download/{r.json()['sessionId']}/t-clone1.wex").body
        self.assertEqual(zip_member(clone, "manifest.yml"), b"package: t.x.clone1\nname: T [copy 1]\n")

    def test_upload_failures(self):
        r = self.svc.post_form("/upload", {"count": "2"})
        self.assertText(r, 400, "Upload failed")
        r = self.svc.request("POST", "/upload", body=b"count=2",
                             headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertText(r, 400, "Upload failed")
        # A file part that is not named "file" is no upload either.
        r = self.svc.post_form("/upload", {}, [("other", "a.wex", b"x")])
        self.assertText(r, 400, "Upload failed")
        before = self.svc.sessions()
        # A cut multipart body: nothing of it stays.
        r = self.svc.request("POST", "/upload", body=b"--b\r\nContent-Disposition: form-data; "
                             b'name="file"; filename="a.wex"\r\n\r\nabc',
                             headers={"Content-Type": "multipart/form-data; boundary=b"})
        self.assertText(r, 400, "Upload failed")
        self.assertEqual(self.svc.sessions(), before)
        # The name "/" leaves no file name to save under.
        r = self.upload("/", b"x")
        self.assertText(r, 500, "Save failed")
        r = self.upload("junk.wex", b"this is not a package")
        self.assertEqual((r.status, r.header("Content-Type")), (500, TEXT))
        self.assertTrue(r.text.startswith("Processing error: "), r.text)

    def test_upload_keeps_the_last_path_component(self):
        r = self.upload("dir/sub/notes.wex", count=1)
        self.assertEqual(r.status, 200, r.body)
        sdir = os.path.join(self.svc.base, r.json()["sessionId"])
        self.assertIn("original_notes.wex", os.listdir(sdir))

    def test_download(self):
        sid, files = self.upload_session("notes.wex")
        r = self.svc.get(f"/download/{sid}/{files[0]}")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Disposition"), 'attachment; filename="notes-clone1.wex"')
        with open(os.path.join(self.svc.base, sid, "output", files[0]), "rb") as f:
            self.assertEqual(r.body, f.read())
        r = self.svc.get(f"/download/{sid}/{files[0]}", headers={"Range": "bytes=2-5"})
        self.assertEqual((r.status, len(r.body)), (206, 4))
        self.assertText(self.svc.get(f"/download/{sid}/nothing.wex"), 404, NOT_FOUND)
        self.assertText(self.svc.get(f"/download/0000000000000000/{files[0]}"), 404, NOT_FOUND)
        # Names outside ASCII, quotes and spaces.
        sid2, files2 = self.upload_session("笔记 a.wex", count=1)
        r = self.svc.get(f"/download/{sid2}/" + "%E7%AC%94%E8%AE%B0%20a-clone1.wex")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Disposition"),
                         "attachment; filename*=UTF-8''%E7%AC%94%E8%AE%B0%20a-clone1.wex")
        sid3, files3 = self.upload_session('q"b.wex', count=1)
        r = self.svc.get(f"/download/{sid3}/q%22b-clone1.wex")
        self.assertEqual(r.header("Content-Disposition"), 'attachment; filename="q\\"b-clone1.wex"')

    def test_download_cleanup_option(self):
        for value, removed in [("1", False), ("TRUE", False), ("yes", False), ("true", True)]:
            with self.subTest(cleanup=value):
                sid, files = self.upload_session(count=1)
                r = self.svc.get(f"/download/{sid}/{files[0]}?cleanup={value}")
                self.assertEqual(r.status, 200)
                sdir = os.path.join(self.svc.base, sid)
                if removed:
                    self.assertTrue(self.wait_until(lambda: not os.path.exists(sdir)))
                else:
                    time.sleep(0.2)
                    self.assertTrue(os.path.isdir(sdir))
        # Also when the file is missing.
        sid, files = self.upload_session(count=1)
        r = self.svc.get(f"/download/{sid}/missing.wex?cleanup=true")
        self.assertEqual(r.status, 404)
        self.assertTrue(self.wait_until(lambda: not os.path.exists(os.path.join(self.svc.base, sid))))

    def test_bundle(self):
        sid, files = self.upload_session(count=3)
        r = self.svc.get(f"/download-all/{sid}")
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(r.header("Content-Disposition"), 'attachment; filename="cloned_packages.zip"')
        self.assertEqual(r.header("Content-Type"), "application/zip")
        self.assertEqual(zip_names(r.body), files)
        for name in files:
            with open(os.path.join(self.svc.base, sid, "output", name), "rb") as f:
                self.assertEqual(zip_member(r.body, name), f.read())
        bundle = os.path.join(self.svc.base, sid, "all_clones.zip")
        first = os.stat(bundle)
        # A second request sends the same file without building it again.
        r2 = self.svc.get(f"/download-all/{sid}")
        self.assertEqual(r2.body, r.body)
        second = os.stat(bundle)
        self.assertEqual((first.st_ino, first.st_mtime_ns), (second.st_ino, second.st_mtime_ns))
        # Once the output folder changes the bundle follows it.
        with open(os.path.join(self.svc.base, sid, "output", "extra.wex"), "wb") as f:
            f.write(b"extra")
        r3 = self.svc.get(f"/download-all/{sid}")
        self.assertEqual(zip_names(r3.body), sorted(files + ["extra.wex"]))
        # No temporary files stay beside it.
        self.assertEqual(sorted(os.listdir(os.path.join(self.svc.base, sid))),
                         ["all_clones.zip", "original_notes.wex", "output"])
        r4 = self.svc.get(f"/download-all/{sid}?cleanup=true")
        self.assertEqual(r4.status, 200)
        self.assertTrue(self.wait_until(lambda: not os.path.exists(os.path.join(self.svc.base, sid))))

    def test_bundle_failure(self):
        r = self.svc.get("/download-all/0123456789abcdef")
        self.assertText(r, 500, "Zip failed")
        self.assertNotIn("0123456789abcdef", self.svc.sessions())

    def test_install_from_session(self):
        uid = "installer"
        sid, files = self.upload_session(count=1)
        r = self.svc.request("POST", f"/install/{sid}/{files[0]}", headers={"X-HC-User-ID": uid})
        self.assertJson(r, 200, {"file": files[0], "message": "Installation started successfully"})
        self.assertIn("org.example.notes.clone1", self.installed(uid))
        self.assertNotIn("org.example.notes.clone1", self.installed("nobody"))
        req = self.platform.install_requests()[-1]
        self.assertEqual(req["uid"], uid)
        self.assertEqual(req["url"], f"http://127.0.0.1:{self.svc.port}/wex-install/{sid}/output/{files[0]}")
        # The session stays.
        self.assertTrue(os.path.isdir(os.path.join(self.svc.base, sid)))

    def test_install_from_session_failures(self):
        sid, files = self.upload_session(count=1)
        r = self.svc.request("POST", f"/install/{sid}/missing.wex")
        self.assertJson(r, 404, {"error": "File not found"})
        count = len(self.platform.install_requests())
        with open(os.path.join(self.svc.base, sid, "output", "junk.wex"), "wb") as f:
            f.write(b"not a package")
        r = self.svc.request("POST", f"/install/{sid}/junk.wex")
        self.assertEqual(r.status, 500)
        # The file is named inside its session: the answer shows no server folder.
        self.assertIn("failed to install wex output/junk.wex", r.json()["error"])
        self.assertNotIn(self.svc.tmp, r.json()["error"])
        self.assertEqual(len(self.platform.install_requests()), count + 1)

    def test_cleanup(self):
        sid, _ = self.upload_session(count=1)
        r = self.svc.request("DELETE", f"/cleanup/{sid}")
        self.assertJson(r, 200, {"message": "Session cleaned up successfully"})
        self.assertFalse(os.path.exists(os.path.join(self.svc.base, sid)))
        r = self.svc.request("DELETE", "/cleanup/ffffffffffffffff")
        self.assertJson(r, 200, {"message": "Session cleaned up successfully"})

    def test_refused_session_ids_and_file_names(self):
        sid, files = self.upload_session(count=1)
        before = self.svc.sessions()
        bad = [".", "..", "a..b", "%2e%2e", "x..", "..%2f.."]
        for value in bad:
            with self.subTest(value=value):
                for path in [f"/download/{value}/{files[0]}", f"/download/{sid}/{value}",
                             f"/download-all/{value}"]:
                    r = self.svc.get(path)
                    if value == "..%2f..":
                        self.assertEqual(r.status, 404, path)  # two segments: no route
                        continue
                    self.assertEqual((r.status, r.body), (403, b""), path)
                if value == "..%2f..":
                    continue
                self.assertJson(self.svc.request("POST", f"/install/{value}/{files[0]}"), 403,
                                {"error": "Invalid parameters"})
                self.assertJson(self.svc.request("POST", f"/install/{sid}/{value}"), 403,
                                {"error": "Invalid parameters"})
                self.assertJson(self.svc.request("DELETE", f"/cleanup/{value}"), 403,
                                {"error": "Invalid session ID"})
                self.assertJson(self.svc.post_json(f"/save-manifest/{value}", b"not json"), 403,
                                {"error": "Invalid session ID"})
        # A name with two dots in a row inside it.
        self.assertEqual(self.svc.get(f"/download/{sid}/notes..wex").status, 403)
        self.assertEqual(self.svc.sessions(), before)
        self.assertTrue(os.path.isdir(self.svc.base))


class CatalogueTest(WebTestBase):
    """App list, clone of an installed app, sync and batch install."""

    def test_app_list(self):
        r = self.svc.get("/get-all-wex")
        self.assertEqual((r.status, r.header("Content-Type")), (200, JSON))
        data = r.json()["data"]
        ids = [item["deploy_id"] for item in data]
        for want in ["org.example.notes", "org.example.notes.clone1", "org.example.notes.clone2",
                     "org.example.notes.clone5", "org.example.board"]:
            self.assertIn(want, ids)
        self.assertNotIn("cloud.tessaro.wexcloner", ids)
        clone5 = data[ids.index("org.example.notes.clone5")]
        self.assertEqual((clone5["isClone"], clone5["basePackageId"], clone5["cloneIndex"]),
                         (True, "org.example.notes", 5))
        notes = data[ids.index("org.example.notes")]
        self.assertEqual((notes["isClone"], notes["basePackageId"], notes["cloneIndex"]),
                         (False, "org.example.notes", 0))
        # Item keys in record order.
        m = re.search(rb'\{"title":[^{}]*"deploy_id":"org\.example\.notes\.clone5"[^{}]*\}', r.body)
        self.assertIsNotNone(m)
        keys = list(json.loads(m.group(0)).keys())
        order = ["title", "version", "icon", "appid", "package", "deploy_id", "isClone",
                 "basePackageId", "cloneIndex"]
        self.assertEqual(keys, [k for k in order if k in keys])
        # Another user has nothing installed.
        r = self.svc.get("/get-all-wex", headers={"x-hc-user-id": "nobody-here"})
        self.assertJson(r, 200, {"data": []})

    def test_clone_numbers_after_the_highest_installed_clone(self):
        r = self.svc.post_form("/clone-wex", {"pageId": "org.example.notes", "count": "2"})
        self.assertEqual(r.status, 200, r.body)
        body = r.json()
        self.assertEqual(body["files"], ["org.example.notes-clone6.wex", "org.example.notes-clone7.wex"])
        for n, name in [(6, body["files"][0]), (7, body["files"][1])]:
            data = self.svc.get(f"/download/{body['sessionId']}/{name}").body
            manifest = zip_member(data, "manifest.yml").decode()
            self.assertIn(f"package: org.example.notes.clone{n}\n", manifest)
        sdir = os.path.join(self.svc.base, body["sessionId"])
        self.assertIn("original_org.example.notes.wex", os.listdir(sdir))

    def test_clone_without_installed_clones_and_as_url_encoded_form(self):
        r = self.svc.request("POST", "/clone-wex", body="pageId=org.example.board&count=1",
                             headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(r.status, 200, r.body)
        name = r.json()["files"][0]
        self.assertEqual(name, "org.example.board-clone1.wex")
        data = self.svc.get(f"/download/{r.json()['sessionId']}/{name}").body
        self.assertIn(b"package: org.example.board.clone1", tar_member(data, "package.yml"))

    def test_clone_failures(self):
        self.assertJson(self.svc.post_form("/clone-wex", {"count": "1"}), 400,
                        {"error": "pageId is required"})
        self.assertJson(self.svc.request("POST", "/clone-wex"), 400, {"error": "pageId is required"})
        before = self.svc.sessions()
        for page in ["../etc", "a/b", "org..x"]:
            with self.subTest(page=page):
                r = self.svc.post_form("/clone-wex", {"pageId": page})
                self.assertEqual(r.status, 500)
                self.assertTrue(r.json()["error"].startswith("Failed to get wex: "), r.body)
        self.assertEqual(self.svc.sessions(), before)
        r = self.svc.post_form("/clone-wex", {"pageId": "org.example.unknown"})
        self.assertEqual(r.status, 500)
        self.assertTrue(r.json()["error"].startswith("Failed to get wex: "), r.body)

    def test_sync(self):
        r = self.svc.post_json("/sync-clones", {
            "sourcePageId": "org.example.notes",
            "targetPageIds": ["org.example.notes.clone5", "org.example.notes.clone1",
                              "org.example.notes.clone5"]})
        self.assertEqual(r.status, 200, r.body)
        body = r.json()
        self.assertEqual(body["failed"], {})
        self.assertEqual(body["total"], 2)
        self.assertEqual(body["success"], ["org.example.notes.clone5", "org.example.notes.clone1"])
        self.assertEqual(body["files"], {"org.example.notes.clone5": "org.example.notes-clone5.wex",
                                         "org.example.notes.clone1": "org.example.notes-clone1.wex"})
        data = self.svc.get(f"/download/{body['sessionId']}/org.example.notes-clone5.wex").body
        self.assertIn("package: org.example.notes.clone5\n",
                      zip_member(data, "manifest.yml").decode())
        # Keys match without regard to case.
        r = self.svc.post_json("/sync-clones", {"SOURCEPAGEID": "org.example.notes",
                                                "targetpageids": ["org.example.notes.clone2"]})
        self.assertEqual((r.status, r.json()["total"]), (200, 1))

    def test_sync_refusals(self):
        before = self.svc.sessions()
        cases = [
            ({"sourcePageId": "org.example.notes",
              "targetPageIds": ["org.example.notes", "org.example.notes.clone2",
                                "org.example.board.clone1", "org.example.notes.clone0",
                                "org.example.notes"]},
             {"error": "all targets must be clones of the source app",
              "invalidTargets": ["org.example.notes", "org.example.board.clone1",
                                 "org.example.notes.clone0"]}),
            ({"sourcePageId": "org.example.notes", "targetPageIds": []},
             {"error": "targetPageIds list cannot be empty"}),
            ({"sourcePageId": "org.example.notes"},
             {"error": "Invalid request: Key: 'TargetPageIDs' Error:Field validation for "
                       "'TargetPageIDs' failed on the 'required' tag"}),
            ({"targetPageIds": ["x.clone1"]},
             {"error": "Invalid request: Key: 'SourcePageID' Error:Field validation for "
                       "'SourcePageID' failed on the 'required' tag"}),
            ({},
             {"error": "Invalid request: Key: 'SourcePageID' Error:Field validation for "
                       "'SourcePageID' failed on the 'required' tag\nKey: 'TargetPageIDs' "
                       "Error:Field validation for 'TargetPageIDs' failed on the 'required' tag"}),
            (b"", {"error": "Invalid request: EOF"}),
            (b"{\"sourcePageId\": ", {"error": "Invalid request: unexpected EOF"}),
            (b"nope", {"error": "Invalid request: invalid character 'o' in literal null "
                                "(expecting 'u')"}),
        ]
        for body, want in cases:
            with self.subTest(body=body):
                self.assertJson(self.svc.post_json("/sync-clones", body), 400, want)
        self.assertEqual(self.svc.sessions(), before)
        r = self.svc.post_json("/sync-clones", {"sourcePageId": "../x", "targetPageIds": ["../x.clone1"]})
        self.assertEqual(r.status, 500)
        self.assertTrue(r.json()["error"].startswith("Failed to get source wex: "), r.body)
        self.assertEqual(self.svc.sessions(), before)

    def test_install_apps(self):
        uid = "batch"
        before = self.svc.sessions()
        r = self.svc.post_json("/install-apps",
                               {"pageIds": ["org.example.board", "org.example.notes",
                                            "org.example.board", "org.example.missing"]},
                               headers={"X-HC-User-ID": uid})
        self.assertEqual(r.status, 200, r.body)
        body = r.json()
        self.assertEqual(body["total"], 4)
        self.assertEqual(sorted(body["success"]), ["org.example.board", "org.example.notes"])
        self.assertEqual(list(body["failed"]), ["org.example.missing"])
        self.assertTrue(body["failed"]["org.example.missing"].startswith("failed to get wex: "))
        self.assertEqual(sorted(self.installed(uid)), ["org.example.board", "org.example.notes"])
        # InstallApps removes the sessions it made.
        self.assertEqual(self.svc.sessions(), before)

    def test_install_apps_refusals(self):
        cases = [(b"", {"error": "Invalid request: EOF"}),
                 ({"pageIds": []}, {"error": "pageIds list cannot be empty"}),
                 ({"pageIds": None}, {"error": "Invalid request: Key: 'PageIds' Error:Field "
                                               "validation for 'PageIds' failed on the 'required' tag"}),
                 ({}, {"error": "Invalid request: Key: 'PageIds' Error:Field validation for "
                                "'PageIds' failed on the 'required' tag"}),
                 ({"pageIds": "org.example.notes"},
                  {"error": "Invalid request: json: cannot unmarshal string into field "
                            "installAppsRequest.pageIds of type []string"})]
        for body, want in cases:
            with self.subTest(body=body):
                self.assertJson(self.svc.post_json("/install-apps", body), 400, want)


class ManifestEditorTest(WebTestBase):
    def leftovers(self):
        return [n for n in os.listdir(self.svc.tmp) if n.startswith("wex-manifest-")]

    def test_fetch_v1_and_v2(self):
        r = self.svc.get("/get-manifest/org.example.notes")
        self.assertEqual(r.status, 200, r.body)
        body = r.json()
        self.assertEqual(sorted(body), ["manifest", "pageId", "sessionId", "version"])
        self.assertEqual((body["pageId"], body["version"]), ("org.example.notes", "v1"))
        sdir = os.path.join(self.svc.base, body["sessionId"])
        with open(os.path.join(sdir, "original_org.example.notes.wex"), "rb") as f:
            self.assertEqual(body["manifest"], zip_member(f.read(), "manifest.yml").decode())
        r = self.svc.get("/get-manifest/org.example.board")
        self.assertEqual(r.status, 200, r.body)
        body = r.json()
        self.assertEqual(body["version"], "v2")
        with open(os.path.join(self.svc.base, body["sessionId"], "original_org.example.board.wex"), "rb") as f:
            data = f.read()
        self.assertEqual(body["package"], tar_member(data, "package.yml").decode())
        self.assertEqual(body["manifest"], tar_member(data, "manifest.yml").decode())
        self.assertEqual(self.leftovers(), [])
        log = self.svc.err.wait_for(lambda l: "[getManifestHandler] 请求处理完成, 返回 sessionId=" +
                                    body["sessionId"] in l, timeout=10)
        self.assertIsNotNone(log)

    def test_fetch_failures(self):
        r = self.svc.get("/get-manifest/org.example.unknown")
        self.assertEqual(r.status, 500)
        self.assertTrue(r.json()["error"].startswith("Failed to get wex: "), r.body)
        r = self.svc.get("/get-manifest/..")
        self.assertEqual(r.status, 500)
        self.assertTrue(r.json()["error"].startswith("Failed to get wex: "), r.body)
        self.assertEqual(self.leftovers(), [])

    def test_save_twice_and_install(self):
        uid = "editor"
        fetched = self.svc.get("/get-manifest/org.example.notes").json()
        sid = fetched["sessionId"]
        edited = fetched["manifest"].replace("package: org.example.notes",
                                             "package: org.example.notes.edited")
        for text in ["# first\n" + edited, edited]:
            r = self.svc.post_json(f"/save-manifest/{sid}",
                                   {"manifest": text, "pageId": "org.example.notes",
                                    "package": "ignored for v1"})
            self.assertJson(r, 200, {"filename": "org.example.notes-edited.wex", "sessionId": sid})
            data = self.svc.get(f"/download/{sid}/org.example.notes-edited.wex").body
            self.assertEqual(zip_member(data, "manifest.yml").decode(), text)
        r = self.svc.request("POST", f"/install/{sid}/org.example.notes-edited.wex",
                             headers={"X-HC-User-ID": uid})
        self.assertEqual(r.status, 200, r.body)
        self.assertIn("org.example.notes.edited", self.installed(uid))

    def test_save_v2(self):
        fetched = self.svc.get("/get-manifest/org.example.board").json()
        sid = fetched["sessionId"]
        r = self.svc.post_json(f"/save-manifest/{sid}",
                               {"manifest": fetched["manifest"], "package": "", "version": "v2",
                                "pageId": "org.example.board"})
        self.assertJson(r, 400, {"error": "package is required for v2 wex"})
        r = self.svc.post_json(f"/save-manifest/{sid}",
                               {"manifest": "m: 1\n", "package": "package: org.example.board\n",
                                "version": "v2", "pageId": "org.example.board"})
        self.assertEqual(r.status, 200, r.body)
        data = self.svc.get(f"/download/{sid}/org.example.board-edited.wex").body
        self.assertEqual(tar_member(data, "manifest.yml"), b"m: 1\n")
        self.assertEqual(tar_member(data, "package.yml"), b"package: org.example.board\n")
        # Without "version" a TAR package cannot be repacked as version 1.
        r = self.svc.post_json(f"/save-manifest/{sid}",
                               {"manifest": "m: 2\n", "package": "p", "pageId": "org.example.board"})
        self.assertEqual(r.status, 500)
        self.assertTrue(r.json()["error"].startswith("Failed to repack wex: "), r.body)

    def test_save_refusals(self):
        sid = self.svc.get("/get-manifest/org.example.notes").json()["sessionId"]
        manifest_rule = ("Invalid request: Key: 'Manifest' Error:Field validation for 'Manifest' "
                         "failed on the 'required' tag")
        cases = [
            (sid, {"manifest": "", "pageId": "org.example.notes"}, 400, {"error": manifest_rule}),
            (sid, {"pageId": "org.example.notes"}, 400, {"error": manifest_rule}),
            (sid, {"manifest": "m"}, 400,
             {"error": "Invalid request: Key: 'PageId' Error:Field validation for 'PageId' "
                       "failed on the 'required' tag"}),
            (sid, b"", 400, {"error": "Invalid request: EOF"}),
            (sid, {"manifest": "m", "pageId": "a/b"}, 400, {"error": "Invalid pageId"}),
            ("0000000000000000", {"manifest": "m", "pageId": "org.example.notes"}, 404,
             {"error": "Session not found"}),
            ("..", b"not even json", 403, {"error": "Invalid session ID"}),
        ]
        for s, body, status, want in cases:
            with self.subTest(sid=s, body=body):
                self.assertJson(self.svc.post_json(f"/save-manifest/{s}", body), status, want)
        # A page id whose package is not in the session makes repacking fail.
        r = self.svc.post_json(f"/save-manifest/{sid}", {"manifest": "m", "pageId": "other"})
        self.assertEqual(r.status, 500)
        self.assertTrue(r.json()["error"].startswith("Failed to repack wex: "), r.body)
        self.assertEqual(os.listdir(os.path.join(self.svc.base, sid, "output")), [])


class PlatformGoneTest(unittest.TestCase):
    """The platform stops answering after the service started."""

    def test_listing_reports_the_error(self):
        stack = wh.Stack()
        try:
            stack.platform.stop()
            r = stack.service.get("/get-all-wex")
            self.assertEqual(r.status, 200)
            body = r.json()
            self.assertEqual(list(body), ["error"])
            self.assertTrue(body["error"].startswith("query application failed: "), body)
            r = stack.service.post_form("/clone-wex", {"pageId": "org.example.notes"})
            self.assertEqual(r.status, 500)
            self.assertTrue(r.json()["error"].startswith("Failed to find max clone index: "))
        finally:
            stack.close()


if __name__ == "__main__":
    unittest.main()
