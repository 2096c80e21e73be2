"""The web service when its peers fail: the platform stopping, the app store answering 500,
stalling or cutting a download short, the disk filling, clients going away mid-transfer.

Each fault must give a clear error status and text, no success for a failure, no partly written
package offered, and no temporary file left behind.
"""

import http.server
import io
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile

import fixtures as fx
import webharness as wh
from test_web import WebTestBase

FAULT_ID = "org.fault.app"  # not in the local package folder: fetched from the fault store


def notes_zip(package_id=FAULT_ID, filler=0):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
        for name, data in fx.V1_FILES.items():
            if name == "manifest.yml":
                data = data.replace(b"org.example.notes", package_id.encode())
            z.writestr(name, data)
        if filler:
            z.writestr("filler.bin", os.urandom(filler))
    return buf.getvalue()


class FaultStore:
    """An app store whose answers a test chooses: "ok", "500", "stall", "cut"."""

    def __init__(self):
        self.mode = "ok"
        self.package = notes_zip()
        store = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                mode = store.mode
                if self.path.startswith("/appstore/"):
                    if mode == "meta500":
                        return self.answer(500, b'{"error":"boom"}')
                    if mode == "metastall":
                        time.sleep(45)
                        return
                    return self.answer(200, b'{"version": {"pkg_path": "packages/app.wex"}}')
                if mode == "500":
                    return self.answer(500, b"internal error")
                if mode == "stall":
                    self.send_response(200)
                    self.send_header("Content-Length", str(len(store.package)))
                    self.end_headers()
                    self.wfile.write(store.package[:1000])
                    self.wfile.flush()
                    time.sleep(45)
                    return
                if mode == "cut":
                    self.send_response(200)
                    self.send_header("Content-Length", str(len(store.package)))
                    self.end_headers()
                    self.wfile.write(store.package[: len(store.package) // 2])
                    self.wfile.flush()
                    self.connection.shutdown(socket.SHUT_RDWR)
                    return
                return self.answer(200, store.package)

            def answer(self, status, body):
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def leftovers(tmp, base):
    """Entries of the temporary folder besides the session base directory."""
    return sorted(set(os.listdir(tmp)) - {os.path.basename(base)})


class StoreFaultTest(WebTestBase):
    """The app store answers 500, stalls or cuts the download short."""

    @classmethod
    def setUpClass(cls):
        cls.store = FaultStore()
        cls.stack = wh.Stack(extra_env={"WEX_CLONER_APPSTORE_META_URL": cls.store.url,
                                        "WEX_CLONER_APPSTORE_DOWNLOAD_URL": cls.store.url + "/"})
        cls.svc = cls.stack.service
        cls.platform = cls.stack.platform
        cls.survived = 0

    @classmethod
    def tearDownClass(cls):
        print(f"\n{cls.__name__}: {cls.survived} faults survived", file=sys.stderr)
        super().tearDownClass()
        cls.store.close()

    def fetch_with(self, mode, expect_prefix, max_seconds=120):
        self.store.mode = mode
        sessions = self.svc.sessions()
        start = time.monotonic()
        for route in ("manifest", "clone"):
            if route == "manifest":
                r = self.svc.get(f"/get-manifest/{FAULT_ID}")
            else:
                r = self.svc.post_form("/clone-wex", {"pageId": FAULT_ID, "count": "2"})
            self.assertEqual(r.status, 500, r.body)
            error = r.json()["error"]
            self.assertTrue(error.startswith(expect_prefix), error)
            type(self).survived += 1
        self.assertLess(time.monotonic() - start, max_seconds)
        # No session with a partial package: a failed fetch leaves nothing.
        self.assertEqual(self.svc.sessions(), sessions)
        self.assertEqual(leftovers(self.svc.tmp, self.svc.base), [])
        self.assertIsNone(self.svc.proc.poll())

    def test_store_works(self):
        self.store.mode = "ok"
        r = self.svc.get(f"/get-manifest/{FAULT_ID}")
        self.assertEqual(r.status, 200, r.body)
        self.assertIn(FAULT_ID, r.json()["manifest"])

    def test_metadata_500(self):
        self.fetch_with("meta500", "Failed to get wex: failed to fetch app config, status: 500")

    def test_download_500(self):
        self.fetch_with("500", "Failed to get wex: failed to download wex, status: 500")

    def test_download_cut_short(self):
        self.fetch_with("cut", "Failed to get wex: failed to save wex: read ")

    def test_download_stalls(self):
        self.fetch_with("stall", "Failed to get wex: failed to save wex: read ")

    def test_metadata_stalls(self):
        self.fetch_with("metastall", "Failed to get wex: failed to fetch app config: Get ")


class PlatformStopsTest(unittest.TestCase):
    """The platform goes away after the service started."""

    def test_calls_fail_clearly(self):
        stack = wh.Stack()
        try:
            svc = stack.service
            pkg = notes_zip("org.example.gone")
            r = svc.post_form("/upload", {"count": "1"}, [("file", "gone.wex", pkg)])
            self.assertEqual(r.status, 200, r.body)
            sid, files = r.json()["sessionId"], r.json()["files"]
            stack.platform.stop()
            r = svc.request("POST", f"/install/{sid}/{files[0]}")
            self.assertEqual(r.status, 500, r.body)
            self.assertNotIn("message", r.json())
            self.assertTrue(r.json()["error"], r.body)
            r = svc.post_json("/install-apps", {"pageIds": ["org.example.notes"]})
            self.assertIn(r.status, (200, 500), r.body)
            if r.status == 200:
                self.assertEqual(r.json()["success"], [])
                self.assertIn("org.example.notes", r.json()["failed"])
            r = svc.post_form("/clone-wex", {"pageId": "org.example.notes"})
            self.assertEqual(r.status, 500)
            self.assertTrue(r.json()["error"].startswith("Failed to find max clone index: "))
            # The session's clone is still whole and can be downloaded.
            r = svc.get(f"/download/{sid}/{files[0]}")
            self.assertEqual(r.status, 200)
            zipfile.ZipFile(io.BytesIO(r.body)).testzip()
            self.assertIsNone(svc.proc.poll())
        finally:
            stack.close()


class ClientGoneTest(WebTestBase):
    """Clients that disconnect in the middle of an upload or a download."""

    def test_upload_cut_off(self):
        pkg = notes_zip("org.example.cut", filler=3 << 20)
        boundary = b"cutboundary"
        head = (b"--" + boundary + b'\r\nContent-Disposition: form-data; name="file"; '
                b'filename="cut.wex"\r\n\r\n')
        body = head + pkg + b"\r\n--" + boundary + b"--\r\n"
        sessions = self.svc.sessions()
        for sent in [len(head) // 2, len(head) + 10, len(head) + len(pkg) // 2, len(body) - 3]:
            with self.subTest(sent=sent):
                with socket.create_connection(("127.0.0.1", self.svc.port)) as s:
                    s.sendall(b"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/"
                              b"form-data; boundary=" + boundary + b"\r\nContent-Length: " +
                              str(len(body)).encode() + b"\r\n\r\n" + body[:sent])
                # The service notices and removes what it had started.
                self.assertTrue(self.wait_until(lambda: self.svc.sessions() == sessions),
                                self.svc.sessions())
                self.assertEqual(leftovers(self.svc.tmp, self.svc.base), [])
        self.assertEqual(self.svc.get("/").status, 200)

    def test_download_cut_off(self):
        pkg = notes_zip("org.example.big", filler=8 << 20)
        r = self.svc.post_form("/upload", {"count": "3"}, [("file", "big.wex", pkg)])
        self.assertEqual(r.status, 200, r.body)
        sid, files = r.json()["sessionId"], r.json()["files"]
        for path in [f"/download/{sid}/{files[0]}", f"/download-all/{sid}",
                     f"/wex-install/{sid}/output/{files[1]}"]:
            with self.subTest(path=path):
                for _ in range(3):
                    with socket.create_connection(("127.0.0.1", self.svc.port)) as s:
                        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                        s.recv(4096)
                        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
                # Still serving, and the files are whole.
                r = self.svc.get(path)
                self.assertEqual(r.status, 200)
                zipfile.ZipFile(io.BytesIO(r.body)).testzip()
        self.assertEqual(sorted(os.listdir(os.path.join(self.svc.base, sid, "output"))),
                         sorted(files))


class DiskFullTest(unittest.TestCase):
    """The temporary folder is a small file system that fills up."""

    def setUp(self):
        self.mount = tempfile.mkdtemp(prefix="wex-full-")
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=6m", "tmpfs", self.mount],
                           capture_output=True)
        if r.returncode != 0:
            os.rmdir(self.mount)
            self.skipTest("cannot mount a small tmpfs here: " + r.stderr.decode().strip())

    def tearDown(self):
        subprocess.run(["umount", self.mount], capture_output=True)
        shutil.rmtree(self.mount, ignore_errors=True)

    def test_full_disk(self):
        root = tempfile.mkdtemp(prefix="wex-web-")
        platform = wh.Platform(os.path.join(root, "platform"))
        try:
            # The sessions' disk budget (a quarter of the free space by default) would refuse
            # this work before the disk fills: here the disk itself is what runs out.
            svc = wh.Service(platform, self.mount,
                             extra_env={"WEX_CLONER_MAX_SESSION_BYTES": str(1 << 40)})
            try:
                # Two clones fit, nine do not: the run fails and leaves no cut package.
                pkg = notes_zip("org.example.full", filler=1 << 20)
                r = svc.post_form("/upload", {"count": "9"}, [("file", "full.wex", pkg)])
                self.assertEqual(r.status, 500, r.body)
                self.assertTrue(r.text.startswith("Processing error: "), r.body)
                for sid in svc.sessions():
                    out = os.path.join(svc.base, sid, "output")
                    for name in os.listdir(out) if os.path.isdir(out) else []:
                        self.assertTrue(name.endswith(".wex"), name)
                        zipfile.ZipFile(os.path.join(out, name)).testzip()
                # An upload larger than the disk: nothing of it stays, not even the part that
                # fitted (no answer names its session).
                sessions = svc.sessions()
                big = notes_zip("org.example.huge", filler=8 << 20)
                r = svc.post_form("/upload", {"count": "1"}, [("file", "huge.wex", big)])
                self.assertEqual(r.status, 500, r.body)
                self.assertIn(r.text, ("Save failed",))
                self.assertEqual(leftovers(self.mount, svc.base), [])
                self.assertEqual(svc.sessions(), sessions)
                # Room again: the service goes on working.
                for sid in svc.sessions():
                    svc.request("DELETE", f"/cleanup/{sid}")
                r = svc.post_form("/upload", {"count": "1"},
                                  [("file", "small.wex", notes_zip("org.example.small"))])
                self.assertEqual(r.status, 200, r.body)
            finally:
                svc.stop()
        finally:
            platform.stop()
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
