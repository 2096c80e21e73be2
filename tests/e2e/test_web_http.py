"""The web service's HTTP layer end to end, over loopback: framing that could be read two ways,
bounds that apply before a body is read, many idle and half-sent connections, the connection
limit, compressed and cached embedded files, answers that a browser must not sniff into pages,
and Range headers that name very many ranges.

Raw sockets send what no well-behaved client would; curl sends what a client would. Compressed
answers are read back with Python's gzip.
"""

import gzip
import json
import os
import resource
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import webharness as wh
from test_web import WebTestBase
from test_web_hostile import answer_end, status_of

UPLOAD_LIMIT = 200_000  # WEX_CLONER_MAX_UPLOAD_BYTES of the services that check bounds


def proc_status(pid, field):
    """A field of /proc/<pid>/status as a number (kB for the memory fields)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def read_until_close(sock, timeout=10):
    """Everything the peer sends until it closes; (bytes, closed) — closed is False when it
    still held the connection open after `timeout`."""
    deadline = time.monotonic() + timeout
    raw = b""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return raw, False
        sock.settimeout(left)
        try:
            b = sock.recv(65536)
        except socket.timeout:
            return raw, False
        except ConnectionResetError:
            return raw, True
        if not b:
            return raw, True
        raw += b


def read_answer(sock, timeout=10):
    """The first complete answer on `sock` (interim 100 answers included in the bytes), or what
    came before the peer closed or `timeout` passed."""
    deadline = time.monotonic() + timeout
    raw = b""
    while answer_end(raw) is None:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        sock.settimeout(left)
        try:
            b = sock.recv(65536)
        except (socket.timeout, ConnectionResetError):
            break
        if not b:
            break
        raw += b
    return raw


def status_lines(raw):
    """The status lines of the answers in `raw`, one after another by their framing (an answer
    without framing runs to the end)."""
    lines = []
    while raw.startswith(b"HTTP/1."):
        lines.append(raw.split(b"\r\n", 1)[0])
        end = answer_end(raw)
        if end is None:
            break
        raw = raw[end:]
    return lines


def head_of(raw):
    """(status, {lower-case name: value}) of the first answer in `raw`."""
    head = raw.split(b"\r\n\r\n", 1)[0].split(b"\r\n")
    headers = {}
    for line in head[1:]:
        name, _, value = line.partition(b":")
        headers[name.strip().lower().decode()] = value.strip().decode(errors="replace")
    return status_of(raw), headers


def raise_fd_limit(want):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < want:
        return False
    if soft == resource.RLIM_INFINITY or soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    return True


class FramingTest(WebTestBase):
    """Requests whose body could be read two ways are refused and their connection closed; what
    hides in the body never runs."""

    def session(self):
        sid, _ = self.upload_session("notes.wex", count=1)
        self.assertTrue(os.path.isdir(os.path.join(self.svc.base, sid)))
        return sid

    def send(self, data):
        with socket.create_connection(("127.0.0.1", self.svc.port), timeout=10) as s:
            try:
                s.sendall(data)
            except OSError:
                pass  # closed before reading everything
            return read_until_close(s)

    def test_control_a_pipelined_request_runs(self):
        # The check below can see a request that runs: a second request after a correctly
        # framed first one is answered and removes the session.
        sid = self.session()
        delete = f"DELETE /cleanup/{sid} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
        raw, closed = self.send(b"POST /install-apps HTTP/1.1\r\nHost: x\r\n"
                                b"Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"
                                + delete.encode())
        self.assertTrue(closed)
        self.assertEqual(len(status_lines(raw)), 2, raw)
        self.assertFalse(os.path.exists(os.path.join(self.svc.base, sid)))

    def test_ambiguous_framing(self):
        def cases(sid):
            smuggled = f"DELETE /cleanup/{sid} HTTP/1.1\r\nHost: x\r\n\r\n"
            n = len(smuggled)
            post = "POST /install-apps HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            return [
                # (name, bytes, statuses allowed)
                ("GET with a body",
                 f"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: {n}\r\n\r\n{smuggled}", {400}),
                ("HEAD with a body",
                 f"HEAD / HTTP/1.1\r\nHost: x\r\nContent-Length: {n}\r\n\r\n{smuggled}", {400}),
                ("OPTIONS with a body",
                 f"OPTIONS / HTTP/1.1\r\nHost: x\r\nContent-Length: {n}\r\n\r\n{smuggled}",
                 {400}),
                ("two different Content-Length",
                 f"{post}Content-Length: 2\r\nContent-Length: {n + 2}\r\n\r\n{{}}{smuggled}",
                 {400}),
                ("Content-Length with a plus sign",
                 f"{post}Content-Length: +{n}\r\n\r\n{smuggled}", {400}),
                ("space before the colon of Transfer-Encoding",
                 f"{post}Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n{smuggled}", {400}),
                ("chunk size with 0x",
                 f"{post}Transfer-Encoding: chunked\r\n\r\n0x5\r\n\r\n{smuggled}", {400}),
                ("Transfer-Encoding and Content-Length, kept alive",
                 f"{post}Connection: keep-alive\r\nContent-Length: {n + 5}\r\n"
                 f"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n{smuggled}", {400}),
                ("obsolete line folding",
                 f"{post}Content-Length: 2\r\nX-Folded: a\r\n b\r\n\r\n{{}}{smuggled}", {400}),
                ("folded Transfer-Encoding",
                 f"{post}X-Folded: a\r\n Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n{smuggled}",
                 {400}),
                ("Transfer-Encoding gzip",
                 f"{post}Transfer-Encoding: gzip\r\n\r\n{smuggled}", {400, 501}),
                ("Transfer-Encoding gzip, chunked",
                 f"{post}Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n{smuggled}", {400, 501}),
            ]

        sid = self.session()
        for name, data, allowed in cases(sid):
            with self.subTest(case=name):
                raw, closed = self.send(data.encode())
                self.assertIn(status_of(raw), allowed, raw[:300])
                self.assertTrue(closed, "the connection stayed open")
                self.assertEqual(len(status_lines(raw)), 1, raw[:600])
                self.assertEqual(head_of(raw)[1].get("connection", "").lower(), "close")
                # The smuggled request never ran (asked after the close, on a new connection).
                self.assertEqual(self.svc.get("/").status, 200)
                self.assertTrue(os.path.isdir(os.path.join(self.svc.base, sid)))

    def test_smuggled_request_gets_no_answer(self):
        # A smuggled GET that would be answered 200 with the page: only the refusal comes back.
        smuggled = "GET /get-all-wex HTTP/1.1\r\nHost: x\r\n\r\n"
        for te in ["Transfer-Encoding : chunked", "Transfer-Encoding: chunked\r\nContent-Length: 3"]:
            with self.subTest(te=te):
                raw, closed = self.send(
                    f"POST /install-apps HTTP/1.1\r\nHost: x\r\n{te}\r\n\r\n0\r\n\r\n{smuggled}"
                    .encode())
                self.assertEqual((status_of(raw), closed), (400, True), raw[:300])
                self.assertEqual(len(status_lines(raw)), 1, raw)
                self.assertNotIn(b'"data"', raw)


class BoundsTest(WebTestBase):
    """A declared length beyond a route's bound is answered before any body byte is sent."""

    @classmethod
    def setUpClass(cls):
        cls.stack = wh.Stack(extra_env={"WEX_CLONER_MAX_UPLOAD_BYTES": str(UPLOAD_LIMIT)})
        cls.svc = cls.stack.service
        cls.platform = cls.stack.platform

    def head_only(self, head):
        """Sends only `head` and reads the first answer; the socket stays open for writing."""
        with socket.create_connection(("127.0.0.1", self.svc.port), timeout=10) as s:
            s.sendall(head)
            return read_answer(s, timeout=10)

    def test_declared_lengths_beyond_the_bound(self):
        form = "multipart/form-data; boundary=b"
        cases = [
            # (name, request head without the final CRLF, status)
            ("upload just above", f"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: {form}\r\n"
                                  f"Content-Length: {UPLOAD_LIMIT + 1}\r\n", 413),
            ("upload of 1 TiB", f"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: {form}\r\n"
                                f"Content-Length: {1 << 40}\r\n", 413),
            ("upload with Expect", f"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: {form}\r\n"
                                   f"Expect: 100-continue\r\nContent-Length: {10 << 20}\r\n", 413),
            ("JSON list of 2 MiB", "POST /install-apps HTTP/1.1\r\nHost: x\r\n"
                                   f"Content-Type: application/json\r\nContent-Length: {2 << 20}\r\n",
             413),
            ("JSON list of 2 MiB with Expect", "POST /sync-clones HTTP/1.1\r\nHost: x\r\n"
                                               "Content-Type: application/json\r\n"
                                               "Expect: 100-continue\r\n"
                                               f"Content-Length: {2 << 20}\r\n", 413),
        ]
        for name, head, status in cases:
            with self.subTest(case=name):
                raw = self.head_only((head + "\r\n").encode())
                # The first status line is the refusal: no 100 Continue before it.
                self.assertTrue(raw.startswith(f"HTTP/1.1 {status} ".encode()), raw[:200])
        self.assertEqual(self.svc.get("/").status, 200)

    def test_expect_continue_within_the_bound(self):
        # Within the bound the server asks for the body; the control for the case above.
        with socket.create_connection(("127.0.0.1", self.svc.port), timeout=10) as s:
            s.sendall(b"POST /install-apps HTTP/1.1\r\nHost: x\r\nContent-Type: application/json"
                      b"\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n")
            s.settimeout(10)
            first = s.recv(65536)
            self.assertTrue(first.startswith(b"HTTP/1.1 100 "), first)

    def test_curl_upload_beyond_the_bound(self):
        with tempfile.TemporaryDirectory() as d:
            big = os.path.join(d, "big.wex")
            with open(big, "wb") as f:
                f.write(os.urandom(1 << 20) * 20)
            r = subprocess.run(
                ["curl", "-sS", "-v", "-o", os.path.join(d, "answer"),
                 "-w", "%{http_code} %{size_upload}", "-F", f"file=@{big}", "-F", "count=1",
                 f"http://127.0.0.1:{self.svc.port}/upload"],
                capture_output=True, text=True, timeout=120)
            self.assertIn("Expect: 100-continue", r.stderr)  # curl asked before sending
            code, sent = r.stdout.split()
            self.assertEqual(code, "413", r.stderr)
            # The answer came before curl's wait for 100 Continue ran out: nothing was sent.
            self.assertLess(int(sent), 1 << 20)
            with open(os.path.join(d, "answer"), "rb") as f:
                self.assertEqual(f.read(), b"Upload too large")

    def test_headers_beyond_64_kib(self):
        cases = [
            ("one long field", b"X-Big: " + b"a" * (70 << 10) + b"\r\n"),
            ("many fields", b"".join(b"X-F%d: %s\r\n" % (i, b"b" * 1000) for i in range(80))),
            ("long request target", None),
        ]
        for name, fields in cases:
            with self.subTest(case=name):
                if fields is None:
                    data = b"GET /?" + b"q" * (70 << 10) + b" HTTP/1.1\r\nHost: x\r\n\r\n"
                else:
                    data = b"GET / HTTP/1.1\r\nHost: x\r\n" + fields + b"\r\n"
                with socket.create_connection(("127.0.0.1", self.svc.port), timeout=10) as s:
                    try:
                        s.sendall(data)
                    except OSError:
                        pass
                    raw, closed = read_until_close(s)
                self.assertIn(status_of(raw), {431, 414} if fields is None else {431}, raw[:200])
                self.assertTrue(closed)
        # Just below the bound is served.
        r = self.svc.get("/", headers={"X-Big": "a" * (60 << 10)})
        self.assertEqual(r.status, 200)

    def test_manifest_body_above_1_mib(self):
        fetched = self.svc.get("/get-manifest/org.example.notes").json()
        sid = fetched["sessionId"]
        manifest = "# " + "x" * (3 << 19) + "\n" + fetched["manifest"]
        body = json.dumps({"manifest": manifest, "pageId": "org.example.notes",
                           "package": "ignored for v1"})
        self.assertGreater(len(body), 1 << 20)
        r = self.svc.post_json(f"/save-manifest/{sid}", body)
        self.assertNotEqual(r.status, 413, r.body[:200])
        if r.status == 200:
            self.assertEqual(r.json()["filename"], "org.example.notes-edited.wex")
        # A descriptor above 16 MiB (the bound of every descriptor reader) is refused, and no
        # edited package is written.
        out = os.path.join(self.svc.base, sid, "output")
        before = sorted(os.listdir(out)) if os.path.isdir(out) else []
        for field in ("manifest", "package"):
            with self.subTest(field=field):
                fields = {"manifest": "package: x\n", "package": "package: x\n",
                          "version": "v2", "pageId": "big"}
                fields[field] = "#" * ((16 << 20) + 1)
                r = self.svc.post_json(f"/save-manifest/{sid}", fields)
                self.assertEqual(r.status, 413, r.body[:200])
                self.assertEqual(r.json(), {"error": f"{field}.yml is larger than 16 MiB, the "
                                                     "limit for descriptor files"})
        self.assertEqual(sorted(os.listdir(out)) if os.path.isdir(out) else [], before)


class ManyConnectionsTest(unittest.TestCase):
    """Idle and half-sent connections hold no thread and little memory."""

    N = 1500

    @classmethod
    def setUpClass(cls):
        if not raise_fd_limit(cls.N + 512):
            raise unittest.SkipTest("the descriptor limit is below what the test needs")
        cls.stack = wh.Stack(extra_env={"WEX_CLONER_HEADER_TIMEOUT_SECONDS": "600",
                                        "WEX_CLONER_STALL_TIMEOUT_SECONDS": "600"})
        cls.svc = cls.stack.service

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def page_within_a_second(self):
        t0 = time.monotonic()
        with socket.create_connection(("127.0.0.1", self.svc.port), timeout=5) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            raw, closed = read_until_close(s, timeout=5)
        self.assertEqual(status_of(raw), 200)
        self.assertLess(time.monotonic() - t0, 1.0)

    def check(self, first_bytes):
        pid = self.svc.proc.pid
        self.assertEqual(self.svc.get("/").status, 200)
        threads_idle = proc_status(pid, "Threads")
        fds_idle = open_fds(pid)
        socks = []
        try:
            for _ in range(self.N):
                s = socket.create_connection(("127.0.0.1", self.svc.port), timeout=10)
                socks.append(s)
                if first_bytes:
                    s.sendall(first_bytes)
            # Wait until the service has taken every connection.
            deadline = time.monotonic() + 60
            # (A few below: the connection of the GET above may have been open when counted.)
            while open_fds(pid) < fds_idle + self.N - 5 and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertGreaterEqual(open_fds(pid), fds_idle + self.N - 5)
            time.sleep(1)  # whatever reading the first bytes starts has started
            threads = proc_status(pid, "Threads")
            self.assertLessEqual(abs(threads - threads_idle), 100, (threads_idle, threads))
            self.assertLess(proc_status(pid, "VmRSS"), 256 << 10)
            self.page_within_a_second()
            # None of them was answered or cut.
            for s in socks[:: self.N // 50]:
                s.setblocking(False)
                try:
                    got = s.recv(1)
                    self.fail(f"a held connection was answered or closed: {got!r}")
                except BlockingIOError:
                    pass  # nothing to read, still open
                s.setblocking(True)
        finally:
            for s in socks:
                s.close()
        self.page_within_a_second()

    def test_idle_connections(self):
        self.check(b"")

    def test_half_sent_requests(self):
        self.check(b"GET / HTTP/1.1\r\nHost: x\r\nUser-Agent: slow\r\n")


class ConnectionLimitTest(unittest.TestCase):
    LIMIT = 20

    @classmethod
    def setUpClass(cls):
        cls.stack = wh.Stack(extra_env={"WEX_CLONER_MAX_CONNECTIONS": str(cls.LIMIT)})
        cls.svc = cls.stack.service

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def test_one_more_than_the_limit(self):
        socks = []
        try:
            for _ in range(self.LIMIT):
                s = socket.create_connection(("127.0.0.1", self.svc.port), timeout=10)
                socks.append(s)
                # Kept alive after one answer: the service counts it for sure.
                s.sendall(b"GET /get-all-wex HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertEqual(status_of(read_answer(s)), 200)
            with socket.create_connection(("127.0.0.1", self.svc.port), timeout=10) as extra:
                try:
                    extra.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                except OSError:
                    pass
                raw, closed = read_until_close(extra)
            self.assertEqual(status_of(raw), 503, raw[:300])
            self.assertTrue(closed)
            self.assertEqual(head_of(raw)[1].get("x-content-type-options"), "nosniff")
            # The ones within the limit still work.
            socks[0].sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertEqual(status_of(read_answer(socks[0])), 200)
        finally:
            for s in socks:
                s.close()
        deadline = time.monotonic() + 10
        while True:
            try:
                if self.svc.get("/", timeout=5).status == 200:
                    break
            except OSError:
                pass
            self.assertLess(time.monotonic(), deadline, "GET / still refused after the closes")
            time.sleep(0.05)
        # All of the limit is free again.
        again = []
        try:
            for _ in range(self.LIMIT - 1):
                s = socket.create_connection(("127.0.0.1", self.svc.port), timeout=10)
                again.append(s)
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertEqual(status_of(read_answer(s)), 200)
        finally:
            for s in again:
                s.close()


class CompressionTest(WebTestBase):
    def test_embedded_files_gzip_and_validators(self):
        for path, factor in [("/", 1), ("/static/vs/editor/editor.main.js", 3),
                             ("/static/vs/loader.js", 1)]:
            with self.subTest(path=path):
                plain = self.svc.get(path)
                gz = self.svc.get(path, headers={"Accept-Encoding": "gzip"})
                self.assertEqual((plain.status, gz.status), (200, 200))
                self.assertIsNone(plain.header("Content-Encoding"))
                self.assertEqual(gz.header("Content-Encoding"), "gzip")
                self.assertEqual(gzip.decompress(gz.body), plain.body)
                self.assertLessEqual(len(gz.body) * factor, len(plain.body))
                self.assertEqual(int(gz.header("Content-Length")), len(gz.body))
                self.assertEqual(gz.header("Content-Type"), plain.header("Content-Type"))
                for r in (plain, gz):
                    self.assertIn("accept-encoding", r.header("Vary").lower())
                    self.assertTrue(r.header("ETag"))
                    self.assertTrue(r.header("Cache-Control"))
                # Each form's validator answers 304 without a body, for either form.
                for r, enc in [(plain, {}), (gz, {"Accept-Encoding": "gzip"})]:
                    cond = self.svc.get(path, headers={"If-None-Match": r.header("ETag"), **enc})
                    self.assertEqual((cond.status, cond.body), (304, b""))
                    self.assertEqual(cond.header("ETag"), r.header("ETag"))
                # A validator that matches nothing gets the whole file.
                other = self.svc.get(path, headers={"If-None-Match": '"nothing"'})
                self.assertEqual((other.status, other.body), (200, plain.body))
                # Not accepted: identity.
                for ae in ["identity", "gzip;q=0", "br"]:
                    r = self.svc.get(path, headers={"Accept-Encoding": ae})
                    self.assertEqual((r.header("Content-Encoding"), r.body), (None, plain.body), ae)

    def test_curl_reads_the_compressed_page(self):
        # An independent reader of the compressed answer.
        plain = self.svc.get("/static/vs/editor/editor.main.js").body
        with tempfile.TemporaryDirectory() as d:
            subprocess.run(["curl", "-sS", "--compressed", "-D", os.path.join(d, "head"),
                            "-o", os.path.join(d, "body"),
                            f"http://127.0.0.1:{self.svc.port}/static/vs/editor/editor.main.js"],
                           check=True, timeout=60)
            with open(os.path.join(d, "head"), "rb") as f:
                self.assertIn(b"content-encoding: gzip", f.read().lower())
            with open(os.path.join(d, "body"), "rb") as f:
                self.assertEqual(f.read(), plain)


class NoSniffTest(WebTestBase):
    def new_session_of(self, name, data):
        before = set(self.svc.sessions())
        r = self.upload(name, data, count=1)
        new = set(self.svc.sessions()) - before
        return r, new

    def test_every_answer_says_nosniff(self):
        sid, files = self.upload_session("notes.wex", count=1)
        routes = ["/", "/static/vs/loader.js", "/static/vs/", "/static/vs", "/get-all-wex",
                  "/nothing", f"/download/{sid}/{files[0]}", f"/download/{sid}/nothing.wex",
                  f"/download-all/{sid}", f"/wex-install/{sid}/original_notes.wex",
                  f"/wex-install/{sid}/output/{files[0]}", f"/wex-install/{sid}/nothing",
                  "/get-manifest/org.example.nothing"]
        for path in routes:
            with self.subTest(path=path):
                r = self.svc.get(path)
                self.assertEqual(r.header("X-Content-Type-Options"), "nosniff", r.status)
        r = self.svc.request("DELETE", "/upload")
        self.assertEqual(r.header("X-Content-Type-Options"), "nosniff", r.status)
        r = self.svc.post_json("/install-apps", "[")
        self.assertEqual(r.header("X-Content-Type-Options"), "nosniff", r.status)

    def test_session_files_are_attachments(self):
        page = b"<html><script>alert(1)</script>"
        tar_like = b"<html><body>" + b"\0" * 500 + b"ustar\x0000" + b"\0" * 1000
        cases = [("evil.html", page), ("page.wex", tar_like), ("x.tar", b"<!DOCTYPE html>" + page)]
        for name, data in cases:
            with self.subTest(name=name):
                r, new = self.new_session_of(name, data)
                self.assertEqual(r.status, 500, r.body)  # no package
                self.assertEqual(len(new), 1)
                sid = new.pop()
                with open(os.path.join(self.svc.base, sid, "original_" + name), "rb") as f:
                    self.assertEqual(f.read(), data)
                r = self.svc.get(f"/wex-install/{sid}/original_{name}")
                self.assertEqual(r.status, 200)
                self.assertEqual(r.body, data)
                self.assertEqual(r.header("Content-Type"), "application/octet-stream")
                self.assertTrue(r.header("Content-Disposition").startswith("attachment"),
                                r.header("Content-Disposition"))
                self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")
        sid, files = self.upload_session("notes.wex", count=1)
        for path in [f"/download/{sid}/{files[0]}", f"/wex-install/{sid}/output/{files[0]}"]:
            with self.subTest(path=path):
                r = self.svc.get(path)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.header("Content-Type"), "application/octet-stream")
                self.assertTrue(r.header("Content-Disposition").startswith("attachment"))


class ManyRangesTest(WebTestBase):
    def test_900_ranges(self):
        sid, _ = self.upload_session("notes.wex", count=1)
        path = f"/wex-install/{sid}/original_notes.wex"
        size = len(self.notes_package())
        self.assertGreater(size, 1800)
        headers = {
            "disjoint bytes": "bytes=" + ",".join(f"{2 * i}-{2 * i}" for i in range(900)),
            "the whole file 900 times": "bytes=" + ",".join(["0-"] * 900),
            "overlapping": "bytes=" + ",".join(f"{i}-{i + 100}" for i in range(900)),
            "suffixes": "bytes=" + ",".join(f"-{i + 1}" for i in range(900)),
        }
        for name, value in headers.items():
            with self.subTest(case=name):
                r = self.svc.get(path, headers={"Range": value})
                self.assertIn(r.status, (200, 206))
                self.assertLessEqual(len(r.body), 2 * size + 8192)
                if r.status == 200:
                    self.assertEqual(r.body, self.notes_package())

        pid = self.svc.proc.pid
        rss_before = proc_status(pid, "VmRSS")
        raw_request = (f"GET {path} HTTP/1.1\r\nHost: x\r\nRange: {headers['disjoint bytes']}"
                       "\r\n\r\n").encode()
        failures = []

        def client():
            with socket.create_connection(("127.0.0.1", self.svc.port), timeout=30) as s:
                for _ in range(5):
                    s.sendall(raw_request)
                    raw = read_answer(s, timeout=30)
                    if status_of(raw) not in (200, 206):
                        failures.append(raw[:200])

        threads = [threading.Thread(target=client) for _ in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])
        self.assertLess(proc_status(pid, "VmRSS") - rss_before, 50 << 10)


if __name__ == "__main__":
    unittest.main()
