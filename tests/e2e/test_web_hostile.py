"""Hostile requests against the real web service: broken and oversized forms, huge headers and
malformed request lines, file names and path parameters that try to leave the session folder,
JSON bodies that are not objects or are deeply nested or huge.

Every refusal is checked for its status and text, the service is checked to be still serving, and
the temporary folder is checked to hold nothing new outside the sessions.
"""

import io
import os
import select
import socket
import sys
import time
import unittest
import zipfile

import webharness as wh
from test_web import JSON, TEXT, WebTestBase

UPLOAD_LIMIT = 200_000  # WEX_CLONER_MAX_UPLOAD_BYTES of the service under test


def tree(root):
    """Every path below `root` (files and folders), relative, as a set."""
    out = set()
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            out.add(os.path.relpath(os.path.join(dirpath, name), root))
    return out


def answer_end(raw):
    """Where the first answer in `raw` ends (status line, headers, then a body framed by
    Content-Length or chunked coding), or None while it is incomplete or has no framing (then
    only the server closing the connection ends it)."""
    start = 0
    while True:
        head_end = raw.find(b"\r\n\r\n", start)
        if head_end < 0:
            return None
        lines = raw[start:head_end].split(b"\r\n")
        if status_of(raw[start:]) == 100:  # an interim answer: the real one follows
            start = head_end + 4
            continue
        break
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        headers[name.strip().lower()] = value.strip().lower()
    pos = head_end + 4
    if b"chunked" in headers.get(b"transfer-encoding", b""):
        while True:
            size_end = raw.find(b"\r\n", pos)
            if size_end < 0:
                return None
            try:
                size = int(raw[pos:size_end].split(b";")[0], 16)
            except ValueError:
                return None  # no framing to go by
            pos = size_end + 2
            if size == 0:
                trailer_end = raw.find(b"\r\n\r\n", pos - 2)
                return None if trailer_end < 0 else trailer_end + 4
            pos += size + 2
            if pos > len(raw):
                return None
    if headers.get(b"content-length", b"").isdigit():
        end = pos + int(headers[b"content-length"])
        return end if len(raw) >= end else None
    return None


def raw_exchange(port, data, timeout=30):
    """Sends `data` on a fresh connection and reads the answer: until it is complete by its
    framing, or else until the server closes the connection (or `timeout`)."""
    deadline = time.monotonic() + timeout
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(data)
        except OSError:
            pass  # the server may close before reading everything
        raw = b""
        try:
            while answer_end(raw) is None:
                s.settimeout(max(deadline - time.monotonic(), 0.001))
                b = s.recv(65536)
                if not b:
                    break
                raw += b
        except (ConnectionResetError, socket.timeout):
            pass
        return raw


def status_of(raw):
    line = raw.split(b"\r\n", 1)[0]
    parts = line.split(b" ")
    return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None


class HostileTestBase(WebTestBase):
    @classmethod
    def setUpClass(cls):
        cls.stack = wh.Stack(extra_env={"WEX_CLONER_MAX_UPLOAD_BYTES": str(UPLOAD_LIMIT)})
        cls.svc = cls.stack.service
        cls.platform = cls.stack.platform
        cls.tried = 0

    @classmethod
    def tearDownClass(cls):
        print(f"\n{cls.__name__}: {cls.tried} hostile inputs tried", file=sys.stderr)
        super().tearDownClass()

    def setUp(self):
        # A file beside the session base directory that no request may read, change or remove.
        self.canary = os.path.join(self.svc.tmp, "canary.wex")
        with open(self.canary, "wb") as f:
            f.write(b"canary")
        self.before = tree(self.svc.tmp)

    def tearDown(self):
        with open(self.canary, "rb") as f:
            self.assertEqual(f.read(), b"canary")
        # Whatever is new lies inside a session folder.
        base = os.path.relpath(self.svc.base, self.svc.tmp)
        for path in tree(self.svc.tmp) - self.before:
            self.assertTrue(path.startswith(base + os.sep), path)
        self.assertEqual(self.svc.get("/").status, 200)  # still serving
        self.assertIsNone(self.svc.proc.poll())

    def count(self, n=1):
        type(self).tried += n

    def assertAlive(self):
        self.assertEqual(self.svc.get("/").status, 200)


class FormTest(HostileTestBase):
    """Upload forms that are broken, oversized or carry hostile file names."""

    def raw_upload(self, body, content_type):
        return self.svc.request("POST", "/upload", body=body,
                                headers={"Content-Type": content_type})

    def test_broken_multipart_bodies(self):
        pkg = self.notes_package()
        good_part = (b'--b\r\nContent-Disposition: form-data; name="file"; filename="n.wex"\r\n'
                     b'\r\n' + pkg + b"\r\n")
        cases = [
            # (name, content type, body)
            ("empty boundary", "multipart/form-data; boundary=", good_part + b"--b--\r\n"),
            ("no boundary", "multipart/form-data", good_part + b"--b--\r\n"),
            ("not a form", "application/octet-stream", pkg),
            ("no content type", "", pkg),
            ("boundary not in body", "multipart/form-data; boundary=zzz", good_part + b"--b--\r\n"),
            ("empty body", "multipart/form-data; boundary=b", b""),
            ("closing line only", "multipart/form-data; boundary=b", b"--b--\r\n"),
            ("cut before the closing line", "multipart/form-data; boundary=b", good_part[:-200]),
            ("part without headers end", "multipart/form-data; boundary=b",
             b'--b\r\nContent-Disposition: form-data; name="file"; filename="n.wex"'),
            ("garbage", "multipart/form-data; boundary=b", os.urandom(4096)),
            ("no file field", "multipart/form-data; boundary=b",
             b'--b\r\nContent-Disposition: form-data; name="count"\r\n\r\n3\r\n--b--\r\n'),
            ("no file chosen (a file part without a name)", "multipart/form-data; boundary=b",
             b'--b\r\nContent-Disposition: form-data; name="file"; filename=""\r\n'
             b'Content-Type: application/octet-stream\r\n\r\n\r\n--b--\r\n'),
            ("file under another field", "multipart/form-data; boundary=b",
             good_part.replace(b'name="file"', b'name="other"') + b"--b--\r\n"),
            ("part header line of 100 KB", "multipart/form-data; boundary=b",
             b"--b\r\nX-Long: " + b"a" * 50_000 + b"\r\n" + good_part[4:] + b"--b--\r\n"),
        ]
        sessions = self.svc.sessions()
        for name, ctype, body in cases:
            with self.subTest(case=name):
                self.count()
                r = self.raw_upload(body, ctype)
                if len(body) > UPLOAD_LIMIT:
                    self.assertText(r, 413, "Upload too large")
                else:
                    self.assertText(r, 400, "Upload failed")
        self.assertEqual(self.svc.sessions(), sessions)  # a broken form leaves no session

    def test_upload_size_bound(self):
        sessions = self.svc.sessions()
        big = b"PK" + os.urandom(UPLOAD_LIMIT)
        for name, data in [("just above", big[:UPLOAD_LIMIT + 1]), ("far above", big * 5)]:
            with self.subTest(case=name):
                self.count()
                r = self.upload("big.wex", data)
                self.assertText(r, 413, "Upload too large")
        self.assertEqual(self.svc.sessions(), sessions)
        # Just below the bound is taken (and fails later, as the bytes are no package).
        self.count()
        r = self.upload("edge.wex", big[:UPLOAD_LIMIT - 1000])
        self.assertEqual(r.status, 500, r.body)
        self.assertTrue(r.text.startswith("Processing error: "), r.body)

    def test_upload_file_names(self):
        pkg = self.notes_package()
        # (name as sent, the name the saved copy gets; None: refused)
        cases = [
            ("../../../canary.wex", "original_canary.wex"),
            ("/etc/passwd", "original_passwd"),
            ("a/b/../../c.wex", "original_c.wex"),
            ("..", "original_.."),
            ("...", "original_..."),
            ("./.", "original_."),
            ("dir\\..\\..\\x.wex", "original_dir\\..\\..\\x.wex"),
            ("%2e%2e%2fx.wex", "original_%2e%2e%2fx.wex"),
            ("tab\there.wex", "original_tab\there.wex"),
            ("bell\x07\x1b[31m.wex", "original_bell\x07\x1b[31m.wex"),
            ("名字.wex", "original_名字.wex"),
        ]
        for sent, saved in cases:
            with self.subTest(name=sent):
                self.count()
                r = self.upload(sent, pkg, count=1)
                self.assertEqual(r.status, 200, r.body)
                sid = r.json()["sessionId"]
                self.assertIn(saved, os.listdir(os.path.join(self.svc.base, sid)))
                self.assertEqual(len(r.json()["files"]), 1)
        # A NUL cannot be in a file name: the copy is not made under a name cut short at it.
        for sent in ["nul\x00.wex", "x.wex\x00/../../canary"]:
            with self.subTest(name=repr(sent)):
                self.count()
                sessions = set(self.svc.sessions())
                r = self.upload(sent, pkg, count=1)
                self.assertText(r, 500, "Save failed")
                for sid in set(self.svc.sessions()) - sessions:
                    self.assertEqual(os.listdir(os.path.join(self.svc.base, sid)), [])

    def test_form_values_beyond_the_memory_bound(self):
        # The values of a form are kept in memory up to 32 MiB; a body beyond what the service
        # takes at all (64 MiB here) is refused before it is read.
        sessions = self.svc.sessions()
        big = "a" * (40 << 20)
        cases = [
            ("multipart value of 40 MiB", lambda: self.svc.post_form("/clone-wex", {"pageId": big})),
            ("URL-encoded value of 40 MiB", lambda: self.svc.request(
                "POST", "/clone-wex", body="count=1&pageId=" + big,
                headers={"Content-Type": "application/x-www-form-urlencoded"})),
            ("multipart body of 70 MiB", lambda: self.svc.post_form(
                "/clone-wex", {"pageId": "org.example.notes"},
                [("file", "x.wex", b"x" * (70 << 20))])),
        ]
        for name, send in cases:
            with self.subTest(case=name):
                self.count()
                r = send()
                self.assertEqual((r.status, r.header("Content-Type"), r.json()),
                                 (413, JSON, {"error": "Upload too large"}))
        self.assertEqual(self.svc.sessions(), sessions)


class HeaderTest(HostileTestBase):
    """Request lines and headers that are too large or never end."""

    def test_huge_request_line_and_headers(self):
        port = self.svc.port
        cases = [
            ("request line of 100 KB", b"GET /" + b"a" * 100_000 + b" HTTP/1.1\r\nHost: x\r\n\r\n"),
            ("header of 100 KB", b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"b" * 100_000 +
             b"\r\n\r\n"),
            ("header of 1 MB", b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"b" * 1_000_000 +
             b"\r\n\r\n"),
            ("100,000 headers", b"GET / HTTP/1.1\r\nHost: x\r\n" + b"X-A: 1\r\n" * 100_000 +
             b"\r\n"),
            ("user id of 100 KB", b"GET /get-all-wex HTTP/1.1\r\nHost: x\r\nX-HC-User-ID: " +
             b"u" * 100_000 + b"\r\n\r\n"),
        ]
        for name, data in cases:
            with self.subTest(case=name):
                self.count()
                raw = raw_exchange(port, data)
                status = status_of(raw)
                self.assertTrue(status is None or status >= 400, raw[:200])
                self.assertAlive()

    def test_malformed_request_lines(self):
        cases = [b"\r\n\r\n", b"GARBAGE\r\n\r\n", b"GET\r\n\r\n", b"GET / HTTP/9.9\r\n\r\n",
                 b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
                 b"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n",
                 b"POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
                 b"GET / HTTP/1.1\r\nNo colon here\r\n\r\n", b"\x00\x01\x02\xff" * 64 + b"\r\n\r\n"]
        for data in cases:
            with self.subTest(data=data[:40]):
                self.count()
                raw = raw_exchange(self.svc.port, data)
                status = status_of(raw)
                # Refused, or read leniently (a header line without a colon is skipped); never a
                # failure of the service.
                self.assertTrue(status is None or status < 500, raw[:200])
                self.assertAlive()
        # An upload declared larger than 64 bits can count is refused as too large, at once.
        for length in (b"99999999999999999999", b"18446744073709551616", b"0" * 30 + b"1" * 25):
            with self.subTest(length=length):
                self.count()
                started = time.monotonic()
                raw = raw_exchange(self.svc.port, b"POST /upload HTTP/1.1\r\nHost: x\r\n"
                                   b"Content-Type: multipart/form-data; boundary=b\r\n"
                                   b"Content-Length: " + length + b"\r\n\r\n")
                self.assertEqual(status_of(raw), 413, raw[:200])
                self.assertIn(b"Upload too large", raw)
                self.assertLess(time.monotonic() - started, 5)


class SlowClientTest(HostileTestBase):
    """Clients that send or take their bytes so slowly that they would hold a thread for ever."""

    HEADER_SECONDS = 4  # WEX_CLONER_HEADER_TIMEOUT_SECONDS of the service under test
    STALL_SECONDS = 2  # WEX_CLONER_STALL_TIMEOUT_SECONDS

    @classmethod
    def setUpClass(cls):
        cls.stack = wh.Stack(extra_env={
            "WEX_CLONER_HEADER_TIMEOUT_SECONDS": str(cls.HEADER_SECONDS),
            "WEX_CLONER_STALL_TIMEOUT_SECONDS": str(cls.STALL_SECONDS),
        })
        cls.svc = cls.stack.service
        cls.platform = cls.stack.platform
        cls.tried = 0

    def dribble(self, head, slow, limit):
        """Sends `head` at once, then `slow` a byte a second, until the service answers or closes
        the connection. Returns (seconds spent on the slow bytes, everything received). The
        service is checked to serve others meanwhile; `limit` seconds bound the whole exchange."""
        received = b""
        with socket.create_connection(("127.0.0.1", self.svc.port), timeout=limit) as s:
            s.sendall(head)
            start = time.monotonic()
            served = False
            for byte in slow:
                try:
                    s.sendall(bytes([byte]))
                except OSError:
                    break
                ready, _, _ = select.select([s], [], [], 1.0)
                if ready:
                    break
                if not served:
                    # Another client is served at once while this one dribbles.
                    t = time.monotonic()
                    self.assertEqual(self.svc.get("/").status, 200)
                    self.assertLess(time.monotonic() - t, 2)
                    served = True
                self.assertLess(time.monotonic() - start, limit, "the slow client was not cut")
            s.settimeout(limit)
            try:
                while True:
                    b = s.recv(65536)
                    if not b:
                        break
                    received += b
            except (ConnectionResetError, socket.timeout):
                pass
            return time.monotonic() - start, received

    def test_headers_sent_a_byte_a_second(self):
        self.count()
        took, raw = self.dribble(b"GET / HTTP/1.1\r\nHost: x\r\n",
                                 b"X-Slow: " + b"a" * 60 + b"\r\n\r\n", 20)
        # Headers that never ended: at most a 400.
        self.assertIn(status_of(raw), (None, 400), raw[:300])
        self.assertGreater(took, self.HEADER_SECONDS - 1.5)
        self.assertLess(took, self.HEADER_SECONDS + 3)

    def test_bodies_sent_a_byte_a_second(self):
        form = (b'--b\r\nContent-Disposition: form-data; name="file"; filename="s.wex"\r\n\r\n' +
                b"PK" * 40 + b"\r\n--b--\r\n")
        cases = [
            # (route, content type, body, status and answer the handler gives a cut body)
            ("/upload", "multipart/form-data; boundary=b", form, 400, b"Upload failed"),
            ("/clone-wex", "application/x-www-form-urlencoded", b"pageId=org.example.notes&c=" +
             b"1" * 100, 400, b'{"error":"pageId is required"}'),
            ("/install-apps", "application/json", b'{"pageIds": ["' + b"a" * 100 + b'"]}', 400,
             b'{"error":"Invalid request: unexpected EOF"}'),
        ]
        sessions = self.svc.sessions()
        for route, ctype, body, status, answer in cases:
            with self.subTest(route=route):
                self.count()
                # The first bytes arrive at once, the rest a byte a second.
                head = (f"POST {route} HTTP/1.1\r\nHost: x\r\nContent-Type: {ctype}\r\n"
                        f"Content-Length: {len(body)}\r\n\r\n").encode() + body[:10]
                took, raw = self.dribble(head, body[10:], 20)
                # Cut after the stall bound (the bytes dribbled are far fewer than the 1 KiB
                # that would count as progress), and answered as a broken body.
                self.assertLess(took, self.STALL_SECONDS + 3)
                self.assertEqual(status_of(raw), status, raw[:300])
                self.assertTrue(raw.endswith(answer), raw[:300])
                self.assertIn(b"Connection: close", raw)
        self.assertEqual(self.svc.sessions(), sessions)

    def test_answer_taken_a_byte_at_a_time(self):
        # A package of 8 MiB, then a client that asks for it and takes nothing: once the socket
        # buffers are full the connection is cut after the stall bound, and the service goes on.
        pkg = io.BytesIO()
        with zipfile.ZipFile(pkg, "w", zipfile.ZIP_STORED) as z:
            z.writestr("manifest.yml", "package: org.example.big\nname: Big\n")
            z.writestr("filler.bin", os.urandom(8 << 20))
        r = self.upload("big.wex", pkg.getvalue(), count=1)
        self.assertEqual(r.status, 200, r.body)
        sid = r.json()["sessionId"]
        self.count()
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", self.svc.port))
            s.sendall(f"GET /wex-install/{sid}/original_big.wex HTTP/1.1\r\nHost: x\r\n"
                      "Connection: close\r\n\r\n".encode())
            time.sleep(self.STALL_SECONDS + 3)
            self.assertAlive()
            s.settimeout(20)
            received = 0
            try:
                while True:
                    b = s.recv(65536)
                    if not b:
                        break
                    received += len(b)
            except (ConnectionResetError, socket.timeout):
                pass
            self.assertLess(received, len(pkg.getvalue()))
        self.svc.request("DELETE", f"/cleanup/{sid}")


class PathParameterTest(HostileTestBase):
    """Session ids and file names that try to leave the session folder, on every route."""

    TRAVERSALS = ["..", ".", "%2e%2e", "%2E%2E", ".%2e", "%2e.", "%2e", "..%2fcanary.wex",
                  "%2e%2e%2f%2e%2e%2fcanary.wex", "..%5c..%5ccanary.wex", "%252e%252e",
                  "a%00b", "%00", "..%00", "x..", "..x", "%2f", "%2fetc%2fpasswd",
                  "%c0%ae%c0%ae", "%e2%80%a5"]

    def test_session_and_file_parameters(self):
        sid, files = self.upload_session(count=1)
        out = os.path.join(self.svc.base, sid, "output")
        kept = sorted(os.listdir(out))
        for value in self.TRAVERSALS:
            decoded = wh_unquote(value)
            # An escaped slash splits the path (no route matches); a NUL is in no file name.
            unrouted = "/" in decoded or "\0" in decoded
            refused = not unrouted and (decoded == "." or ".." in decoded)
            with self.subTest(value=value):
                self.count(9)
                for path in [f"/download/{value}/{files[0]}", f"/download/{sid}/{value}",
                             f"/download-all/{value}"]:
                    r = self.svc.get(path)
                    self.assertNotEqual(r.body, b"canary")
                    if unrouted:
                        self.assertIn(r.status, (301, 404), path)
                    elif refused:
                        self.assertEqual((r.status, r.body), (403, b""), path)
                    else:
                        self.assertIn(r.status, (404, 500), path)
                for path in [f"/install/{value}/{files[0]}", f"/install/{sid}/{value}"]:
                    r = self.svc.request("POST", path)
                    if unrouted:
                        self.assertIn(r.status, (307, 404), path)
                    elif refused:
                        self.assertJson(r, 403, {"error": "Invalid parameters"})
                    else:
                        self.assertJson(r, 404, {"error": "File not found"})
                r = self.svc.post_json(f"/save-manifest/{value}",
                                       {"manifest": "x: 1", "pageId": "canary"})
                if unrouted:
                    self.assertIn(r.status, (307, 404), r.body)
                elif refused:
                    self.assertJson(r, 403, {"error": "Invalid session ID"})
                else:
                    self.assertJson(r, 404, {"error": "Session not found"})
                r = self.svc.request("DELETE", f"/cleanup/{value}")
                if unrouted:
                    self.assertIn(r.status, (307, 404), r.body)
                elif refused:
                    self.assertJson(r, 403, {"error": "Invalid session ID"})
                else:
                    self.assertJson(r, 200, {"message": "Session cleaned up successfully"})
                sessions = self.svc.sessions()
                r = self.svc.get(f"/get-manifest/{value}")
                self.assertIn(r.status, (301, 404, 500), r.body)
                self.assertEqual(self.svc.sessions(), sessions)
                r = self.svc.get(f"/wex-install/{value}")
                self.assertIn(r.status, (301, 404), r.body)
        # The session and its clones are all still there.
        self.assertEqual(sorted(os.listdir(out)), kept)

    def test_install_route_stays_below_the_base(self):
        sid, files = self.upload_session(count=1)
        for path in ["/wex-install/../canary.wex", "/wex-install/%2e%2e/canary.wex",
                     "/wex-install/%2e%2e%2fcanary.wex", "/wex-install/..%2f..%2fcanary.wex",
                     f"/wex-install/{sid}/../../canary.wex", "/wex-install//../canary.wex",
                     "/wex-install/..\\canary.wex", "/wex-install/%2e%2e%5ccanary.wex",
                     f"/wex-install/{sid}/output/..%2f..%2f..%2fcanary.wex"]:
            with self.subTest(path=path):
                self.count()
                r = self.svc.get(path)
                self.assertNotEqual(r.body, b"canary", path)
                self.assertIn(r.status, (301, 404), path)

    def test_page_ids_that_leave_the_package_folder(self):
        # The package folder's parent holds a package that no page id may reach.
        pkg_dir = self.platform.env["WEX_CLONER_PACKAGE_DIR"]
        outside = os.path.join(os.path.dirname(pkg_dir), "secret.wex")
        with open(outside, "wb") as f:
            f.write(self.notes_package())
        try:
            for page_id in ["../secret", "..%2fsecret", "%2e%2e/secret", "a/../../secret",
                            "..", ".", "x\x00y", "x\\..\\secret"]:
                with self.subTest(page_id=page_id):
                    self.count(2)
                    sessions = self.svc.sessions()
                    r = self.svc.post_form("/clone-wex", {"pageId": page_id})
                    self.assertEqual(r.status, 500, r.body)
                    self.assertTrue(r.json()["error"].startswith("Failed to get wex: "), r.body)
                    r = self.svc.post_json("/sync-clones", {"sourcePageId": page_id,
                                                            "targetPageIds": [page_id + ".clone1"]})
                    if r.status == 400:  # the target is no clone of that id: nothing fetched
                        self.assertEqual(r.json()["invalidTargets"], [page_id + ".clone1"])
                    else:
                        self.assertEqual(r.status, 500, r.body)
                        self.assertTrue(
                            r.json()["error"].startswith("Failed to get source wex: "), r.body)
                    self.assertEqual(self.svc.sessions(), sessions)
        finally:
            os.remove(outside)


def wh_unquote(value):
    from urllib.parse import unquote
    return unquote(value, errors="surrogateescape")


class JsonBodyTest(HostileTestBase):
    """JSON bodies that are not objects, nested deeply, huge or broken."""

    ROUTES = ["/sync-clones", "/install-apps"]

    def test_bodies_that_are_not_objects(self):
        sid, _ = self.upload_session(count=1)
        routes = self.ROUTES + [f"/save-manifest/{sid}"]
        bodies = ["[]", "1", "-0.5e999", '"text"', "true", "[{}]", '[{"pageIds":["a"]}]',
                  '{"pageIds": {"a": 1}}', '{"pageIds": "a"}', '{"pageIds": [1, 2]}',
                  '{"pageIds": [null]}', '{"sourcePageId": ["a"], "targetPageIds": ["a.clone1"]}',
                  '{"manifest": 5, "pageId": "x"}', '{"manifest": {}, "pageId": "x"}',
                  "{", "{]", '{"a":}', "\x00", '{"a": "\\ud800"}', "{\"pageIds\": [\"a\"]",
                  '{"pageIds": ["a"]} trailing', "\ufeff{}"]
        for route in routes:
            for body in bodies:
                with self.subTest(route=route, body=body[:30]):
                    self.count()
                    r = self.svc.post_json(route, body)
                    if r.status == 400:
                        self.assertEqual(r.header("Content-Type"), JSON, r.body)
                        self.assertTrue(r.json()["error"].startswith("Invalid request: ") or
                                        r.json()["error"].endswith("cannot be empty"), r.body)
                    else:
                        # A body whose first value binds (trailing bytes are not read) goes on
                        # to the handler, which fails cleanly on the unknown ids.
                        self.assertIn(r.status, (200, 500), r.body)
                        self.assertIsInstance(r.json(), dict)

    def test_deeply_nested_bodies(self):
        for depth in [1_000, 100_000, 1_000_000]:
            for route in self.ROUTES:
                for shape in [("[" * depth) + ("]" * depth),
                              '{"pageIds": ' + ('{"a":' * depth) + "1" + ("}" * depth) + "}",
                              ("[" * depth)]:
                    with self.subTest(route=route, depth=depth, shape=shape[:12]):
                        self.count()
                        r = self.svc.post_json(route, shape)
                        # 413 when the body is beyond this service's upload bound.
                        self.assertIn(r.status, (400, 413), r.body[:200])
                        self.assertTrue(r.json()["error"].startswith("Invalid request: "))

    def test_huge_bodies(self):
        # Beyond the JSON bound of 64 MiB: refused without reading it all into memory.
        self.count(3)
        huge = b'{"pageIds": ["' + b"a" * (65 << 20) + b'"]}'
        r = self.svc.post_json("/install-apps", huge)
        self.assertEqual(r.status, 413, r.body[:200])
        self.assertEqual(r.header("Content-Type"), JSON)
        # Many small values: refused (beyond the upload bound) or answered, never a crash.
        many = ('{"sourcePageId": "org.example.notes", "targetPageIds": [' +
                ",".join(['"org.example.notes.clone999999"'] * 200_000) + "]}")
        r = self.svc.post_json("/sync-clones", many)
        self.assertIn(r.status, (200, 400, 413, 500), r.body[:200])
        # The upload bound (here 200 kB) does not lower the JSON bound: a body of 1 MB is read.
        r = self.svc.post_json("/install-apps", '{"pageIds": null, "pad": "' + "p" * 1_000_000 + '"}')
        self.assertEqual(r.status, 400, r.body[:200])
        self.assertEqual(r.json(), {"error": "Invalid request: Key: 'PageIds' Error:Field "
                                             "validation for 'PageIds' failed on the 'required' tag"})


if __name__ == "__main__":
    unittest.main()
