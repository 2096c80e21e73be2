"""Runs the page follows: "runId" on /clone-wex, /upload and /sync-clones, their progress at
GET /progress/<runId>, and DELETE /progress/<runId> stopping them.

The service is the real binary against the stand-in platform; a run is watched from a second
connection while its own request is in flight.
"""

import json
import os
import socket
import threading
import time
import unittest

from test_web import JSON, WebTestBase

PHASES = {"receiving", "extracting", "cloning", "done", "failed", "cancelled"}


class InFlight:
    """A request sent on its own thread; result() waits for its answer (a hang check, not a
    measure of speed)."""

    def __init__(self, send):
        self.answer = None
        self.thread = threading.Thread(target=lambda: setattr(self, "answer", send()), daemon=True)
        self.thread.start()

    def result(self, timeout=120):
        self.thread.join(timeout)
        if self.thread.is_alive():
            raise AssertionError("the run's request did not end")
        return self.answer


class ProgressTest(WebTestBase):
    def progress(self, run_id):
        r = self.svc.get(f"/progress/{run_id}")
        if r.status == 404:
            return None
        self.assertEqual((r.status, r.header("Content-Type")), (200, JSON), r.body)
        value = r.json()
        self.assertEqual(set(value), {"phase", "done", "total"})
        self.assertIn(value["phase"], PHASES)
        return value

    def watch(self, run_id, until, timeout=60):
        """The progress answers seen until `until(progress)` holds (polled every 20 ms)."""
        seen = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            p = self.progress(run_id)
            if p is not None:
                seen.append(p)
                if until(p):
                    return seen
            time.sleep(0.02)
        self.fail(f"run {run_id} never reached the state; seen {seen[-3:]}")

    def clone(self, run_id, count):
        return self.svc.post_form("/clone-wex", {"pageId": "org.example.notes",
                                                 "count": str(count), "runId": run_id})

    def test_a_clone_run_is_followed_to_its_end(self):
        run = InFlight(lambda: self.clone("clone-run-0001", 999))
        seen = self.watch("clone-run-0001", lambda p: p["phase"] == "done")
        answer = run.result()
        self.assertEqual(answer.status, 200, answer.body)
        self.assertEqual(len(answer.json()["files"]), 999)
        self.assertEqual(seen[-1], {"phase": "done", "done": 999, "total": 999})
        # Counts only grow and never pass the total; the run was seen while it cloned.
        done = [p["done"] for p in seen]
        self.assertEqual(done, sorted(done))
        self.assertTrue(all(p["total"] == 999 for p in seen), seen[:3])
        self.assertTrue(any(p["phase"] == "cloning" and 0 < p["done"] < 999 for p in seen),
                        seen[:3])
        # Still readable after its answer.
        self.assertEqual(self.progress("clone-run-0001")["phase"], "done")
        self.svc.request("DELETE", f"/cleanup/{answer.json()['sessionId']}")

    def test_cancel_stops_the_run_and_removes_what_it_wrote(self):
        before = set(self.svc.sessions())
        run = InFlight(lambda: self.clone("cancel-run-01", 999))
        self.watch("cancel-run-01", lambda p: p["phase"] == "cloning" and p["done"] >= 5)
        r = self.svc.request("DELETE", "/progress/cancel-run-01")
        self.assertEqual(r.status, 200, r.body)
        answer = run.result()
        self.assertEqual((answer.status, answer.header("Content-Type")), (409, JSON), answer.body)
        self.assertIn("cancelled", answer.json()["error"])
        self.assertEqual(set(answer.json()), {"error"})
        final = self.progress("cancel-run-01")
        self.assertEqual(final["phase"], "cancelled")
        self.assertLess(final["done"], 999)
        # The run's session, its source package and every clone it wrote are gone.
        self.assertTrue(self.wait_until(lambda: set(self.svc.sessions()) <= before),
                        set(self.svc.sessions()) - before)
        # A finished run is not cancelled again.
        self.assertEqual(self.svc.request("DELETE", "/progress/cancel-run-01").json()["phase"],
                         "cancelled")

    def test_run_ids_are_checked_and_unknown_runs_are_not_found(self):
        sync = {"sourcePageId": "org.example.notes", "targetPageIds": ["org.example.notes.clone1"]}
        for bad in ("short", "with space", "x" * 65, "../../etc/pw", "abc/defghi", "ünïcödé-id"):
            with self.subTest(run_id=bad):
                r = self.clone(bad, 1)
                self.assertEqual((r.status, r.header("Content-Type")), (400, JSON), r.body)
                r = self.svc.post_json("/sync-clones", {**sync, "runId": bad})
                self.assertEqual(r.status, 400, r.body)
                r = self.upload(count=1, runId=bad)
                self.assertEqual(r.status, 400, r.body)
        self.assertEqual(self.svc.post_json("/sync-clones", {**sync, "runId": 12345678}).status,
                         400)
        for method in ("GET", "DELETE"):
            for path in ("/progress/never-started-1", "/progress/short", "/progress/a%2Fb-cdefgh"):
                with self.subTest(method=method, path=path):
                    self.assertEqual(self.svc.request(method, path).status, 404)

    def test_an_id_in_use_is_refused_until_its_run_ends(self):
        run = InFlight(lambda: self.clone("busy-run-001", 999))
        self.watch("busy-run-001", lambda p: p["phase"] == "cloning")
        r = self.clone("busy-run-001", 1)
        self.assertEqual((r.status, r.header("Content-Type")), (409, JSON), r.body)
        self.svc.request("DELETE", "/progress/busy-run-001")
        self.assertEqual(run.result().status, 409)
        # Once it has ended, the id may name a new run.
        again = self.clone("busy-run-001", 1)
        self.assertEqual(again.status, 200, again.body)
        self.assertEqual(self.progress("busy-run-001"), {"phase": "done", "done": 1, "total": 1})

    def test_a_sync_run_reports_its_clones(self):
        targets = [f"org.example.notes.clone{n}" for n in (3, 7, 9)]
        r = self.svc.post_json("/sync-clones", {"sourcePageId": "org.example.notes",
                                                "targetPageIds": targets, "runId": "sync_run_42"})
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(sorted(r.json()["success"]), sorted(targets))
        self.assertEqual(self.progress("sync_run_42"), {"phase": "done", "done": 3, "total": 3})

    def held_upload(self, run_id, count, while_held):
        """An upload whose body stops after the first bytes of its file until `while_held()` has
        run; (status, JSON body) of its answer."""
        data = self.notes_package()
        boundary = "progressboundary1"
        head = (f'--{boundary}\r\nContent-Disposition: form-data; name="runId"\r\n\r\n'
                f'{run_id}\r\n--{boundary}\r\nContent-Disposition: form-data; '
                f'name="count"\r\n\r\n{count}\r\n--{boundary}\r\nContent-Disposition: '
                f'form-data; name="file"; filename="notes.wex"\r\n'
                f'Content-Type: application/octet-stream\r\n\r\n').encode()
        tail = f"\r\n--{boundary}--\r\n".encode()
        body = head + data + tail
        sock = socket.create_connection(("127.0.0.1", self.svc.port), timeout=60)
        try:
            sock.sendall((f"POST /upload HTTP/1.1\r\nHost: 127.0.0.1:{self.svc.port}\r\n"
                          f"Content-Type: multipart/form-data; boundary={boundary}\r\n"
                          f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode())
            sock.sendall(head + data[:100])
            while_held()
            sock.sendall(data[100:] + tail)
            answer = b""
            while chunk := sock.recv(65536):
                answer += chunk
        finally:
            sock.close()
        status = int(answer.split(b" ", 2)[1])
        return status, json.loads(answer.split(b"\r\n\r\n", 1)[1])

    def test_an_upload_run_is_receiving_while_its_file_arrives(self):
        def receiving():
            self.assertEqual(self.watch("upload-run-0001", lambda p: True)[-1],
                             {"phase": "receiving", "done": 0, "total": 4})

        status, body = self.held_upload("upload-run-0001", 4, receiving)
        self.assertEqual(status, 200, body)
        self.assertEqual(len(body["files"]), 4)
        self.assertEqual(self.progress("upload-run-0001"), {"phase": "done", "done": 4, "total": 4})

    def test_an_upload_cancelled_while_it_arrives_keeps_nothing(self):
        before = set(self.svc.sessions())

        def cancel():
            self.watch("upload-cancel-1", lambda p: p["phase"] == "receiving")
            self.assertEqual(self.svc.request("DELETE", "/progress/upload-cancel-1").status, 200)

        status, body = self.held_upload("upload-cancel-1", 2, cancel)
        self.assertEqual(status, 409, body)
        self.assertEqual(set(body), {"error"})
        self.assertEqual(self.progress("upload-cancel-1")["phase"], "cancelled")
        self.assertEqual(set(self.svc.sessions()), before)
        self.assertFalse([n for n in os.listdir(self.svc.base) if n.startswith(".upload-")])

if __name__ == "__main__":
    unittest.main()
