"""The web service under load on loopback: 200 concurrent mixed requests finish without an error
and without one request's files showing up in another's answer; the page stays responsive while
a 999-clone request runs; the service's peak memory stays under 256 MB.
"""

import concurrent.futures
import io
import os
import sys
import tarfile
import threading
import time
import unittest
import zipfile

import fixtures as fx
from test_web import WebTestBase

REQUESTS = 200
PEAK_LIMIT_MB = 256


def v1_package(package_id):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in fx.V1_FILES.items():
            if name == "manifest.yml":
                data = data.replace(b"org.example.notes", package_id.encode())
            z.writestr(name, data)
    return buf.getvalue()


def v2_package(package_id):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as t:
        for name, data in fx.V2_FILES.items():
            data = data.replace(b"org.example.board", package_id.encode())
            info = tarfile.TarInfo(name)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def clone_id_of(data):
    """The package id written in a clone (either form)."""
    if data[:2] == b"PK":
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            return z.read("manifest.yml")
    with tarfile.open(fileobj=io.BytesIO(data)) as t:
        return t.extractfile("package.yml").read()


def peak_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0


class LoadTest(WebTestBase):

    def test_concurrent_mixed_requests(self):
        self.assertIn(b"org.example.board", fx.V2_FILES["package.yml"])
        # Sessions for the requests that work on existing ones, made beforehand.
        ready = [self.upload_session(f"pre{i}.wex", count=2) for i in range(12)]
        svc = self.svc

        def upload(i, version):
            pid = f"org.load.app{i}"
            data = v1_package(pid) if version == 1 else v2_package(pid)
            r = svc.post_form("/upload", {"count": str(1 + i % 3)}, [("file", f"app{i}.wex", data)])
            self.assertEqual(r.status, 200, r.body)
            files = r.json()["files"]
            self.assertEqual(files, [f"app{i}-clone{n}.wex" for n in range(1, 2 + i % 3)])
            sid = r.json()["sessionId"]
            # The clone in this answer's session is this request's package.
            got = svc.get(f"/download/{sid}/{files[-1]}")
            self.assertEqual(got.status, 200)
            self.assertIn(f"{pid}.clone{len(files)}".encode(), clone_id_of(got.body))

        def clone(i):
            r = svc.post_form("/clone-wex", {"pageId": "org.example.notes", "count": "2"},
                              headers={"X-HC-User-ID": f"load{i}"})
            self.assertEqual(r.status, 200, r.body)
            self.assertEqual(len(r.json()["files"]), 2)

        def catalogue(i):
            r = svc.get("/get-all-wex", headers={"X-HC-User-ID": "c"})
            self.assertEqual(r.status, 200)
            self.assertIn("data", r.json())

        def download(i):
            sid, files = ready[i % len(ready)]
            r = svc.get(f"/download/{sid}/{files[i % 2]}")
            self.assertEqual(r.status, 200)
            self.assertIn(f"org.example.notes.clone{i % 2 + 1}".encode(), clone_id_of(r.body))

        def bundle(i):
            sid, files = ready[i % len(ready)]
            r = svc.get(f"/download-all/{sid}")
            self.assertEqual(r.status, 200)
            with zipfile.ZipFile(io.BytesIO(r.body)) as z:
                self.assertEqual(sorted(z.namelist()), sorted(files))

        def install(i):
            sid, files = ready[i % len(ready)]
            r = svc.request("POST", f"/install/{sid}/{files[0]}",
                            headers={"X-HC-User-ID": f"inst{i}"})
            self.assertEqual(r.status, 200, r.body)

        def cleanup(i):
            sid, _ = self.upload_session(f"gone{i}.wex", count=1)
            r = svc.request("DELETE", f"/cleanup/{sid}")
            self.assertEqual(r.status, 200)
            self.assertFalse(os.path.exists(os.path.join(svc.base, sid)))

        def page(i):
            self.assertEqual(svc.get("/").status, 200)

        kinds = [lambda i: upload(i, 1), lambda i: upload(i, 2), clone, catalogue, download,
                 bundle, install, cleanup, page, catalogue]
        errors = []

        def run(i):
            try:
                kinds[i % len(kinds)](i)
            except Exception as e:  # noqa: BLE001 - every failure is collected
                errors.append(f"request {i}: {e!r}")

        start = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(max_workers=REQUESTS) as pool:
            list(pool.map(run, range(REQUESTS)))
        took = time.monotonic() - start
        self.assertEqual(errors, [])
        peak = peak_mb(svc.proc.pid)
        print(f"\n{REQUESTS} concurrent mixed requests held in {took:.1f} s, "
              f"peak memory {peak:.0f} MB", file=sys.stderr)
        if not os.environ.get("WEX_SANITIZED"):  # the sanitizers' shadow memory is not ours
            self.assertLess(peak, PEAK_LIMIT_MB)

    def test_page_answers_during_a_999_clone_run(self):
        done = threading.Event()
        result = {}

        def big():
            result["r"] = self.upload("many.wex", v1_package("org.load.many"), count=999)
            done.set()

        t = threading.Thread(target=big)
        t.start()
        try:
            time.sleep(0.5)
            answered_while_running = 0
            for _ in range(5):
                start = time.monotonic()
                self.assertEqual(self.svc.get("/").status, 200)
                self.assertEqual(self.svc.get("/get-all-wex").status, 200)
                self.assertLess(time.monotonic() - start, 30)
                if not done.is_set():
                    answered_while_running += 1
        finally:
            t.join()
        r = result["r"]
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(len(r.json()["files"]), 999)
        self.assertGreater(answered_while_running, 0)
        if not os.environ.get("WEX_SANITIZED"):
            self.assertLess(peak_mb(self.svc.proc.pid), PEAK_LIMIT_MB)


if __name__ == "__main__":
    unittest.main()
