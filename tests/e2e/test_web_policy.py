"""Safe to leave running on a home network: requests from other sites and under foreign host
names are refused, sessions share a disk budget and expire, answers and logs carry no server
internals, and a large catalogue loads. The real binary against the stand-in platform."""

import json
import os
import socket
import time
import unittest

import webharness as wh
from test_web import JSON, TEXT, WebTestBase


def raw_exchange(port, data, timeout=10):
    """Sends `data` and returns everything the service answers until it closes or goes quiet."""
    out = b""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        try:
            while True:
                b = s.recv(65536)
                if not b:
                    break
                out += b
                if b"\r\n\r\n" in out:
                    head, _, body = out.partition(b"\r\n\r\n")
                    for line in head.split(b"\r\n"):
                        if line.lower().startswith(b"content-length:"):
                            if len(body) >= int(line.split(b":")[1]):
                                return out
        except socket.timeout:
            pass
    return out


class CrossSiteTest(WebTestBase):
    """Requests that a browser marks as sent by another site or origin."""

    def setUp(self):
        self.sid, self.files = self.upload_session(count=1)
        self.own = f"http://127.0.0.1:{self.svc.port}"

    def routes(self):
        """Every route that changes something or reads the user's data: (name, send(headers))."""
        sid, f = self.sid, self.files[0]
        svc = self.svc
        return [
            ("list", lambda h: svc.get("/get-all-wex", headers=h)),
            ("clone", lambda h: svc.post_form("/clone-wex", {"pageId": "org.example.notes",
                                                             "count": "1"}, headers=h)),
            ("clone as a plain form", lambda h: svc.request(
                "POST", "/clone-wex", body="pageId=org.example.notes&count=1",
                headers=dict(h, **{"Content-Type": "application/x-www-form-urlencoded"}))),
            ("upload", lambda h: svc.post_form(
                "/upload", {"count": "1"}, [("file", "n.wex", self.notes_package())], headers=h)),
            ("download", lambda h: svc.get(f"/download/{sid}/{f}", headers=h)),
            ("download and clean up", lambda h: svc.get(f"/download/{sid}/{f}?cleanup=true",
                                                       headers=h)),
            ("bundle", lambda h: svc.get(f"/download-all/{sid}", headers=h)),
            ("install a clone", lambda h: svc.request("POST", f"/install/{sid}/{f}", headers=h)),
            ("clean up", lambda h: svc.request("DELETE", f"/cleanup/{sid}", headers=h)),
            ("sync as text/plain", lambda h: svc.request(
                "POST", "/sync-clones", body=json.dumps(
                    {"sourcePageId": "org.example.notes",
                     "targetPageIds": ["org.example.notes.clone1"]}),
                headers=dict(h, **{"Content-Type": "text/plain"}))),
            ("install apps", lambda h: svc.post_json(
                "/install-apps", {"pageIds": ["org.example.notes"]}, headers=h)),
            ("manifest", lambda h: svc.get("/get-manifest/org.example.notes", headers=h)),
            ("save manifest", lambda h: svc.post_json(
                f"/save-manifest/{sid}", {"manifest": "package: x\n", "version": "v1",
                                          "pageId": "x"}, headers=h)),
            ("run progress", lambda h: svc.get("/progress/some-run-id", headers=h)),
            ("cancel a run", lambda h: svc.request("DELETE", "/progress/some-run-id", headers=h)),
        ]

    def refused_headers(self):
        port = self.svc.port
        return [
            {"Sec-Fetch-Site": "cross-site"},
            {"Sec-Fetch-Site": "same-site"},  # another port of the same host
            {"Sec-Fetch-Site": "cross-site", "Origin": self.own},  # the browser's word counts
            {"Origin": "http://evil.example"},
            {"Origin": "null"},
            {"Origin": f"http://127.0.0.1:{port + 1}"},
            {"Origin": f"https://127.0.0.1:{port}"},
            {"Origin": f"http://localhost:{port}"},  # another origin, though the same machine
        ]

    def allowed_headers(self):
        return [
            {},  # scripts and the platform send no browser headers
            {"Sec-Fetch-Site": "same-origin"},
            {"Sec-Fetch-Site": "none"},
            {"Origin": self.own},
            {"Origin": self.own, "Sec-Fetch-Site": "same-origin"},
        ]

    def test_refused_everywhere_and_nothing_happens(self):
        installs = len(self.platform.install_requests())
        sessions = self.svc.sessions()
        for headers in self.refused_headers():
            for name, send in self.routes():
                with self.subTest(route=name, headers=headers):
                    r = send(headers)
                    self.assertEqual((r.status, r.header("Content-Type")), (403, TEXT), r.body)
                    self.assertIn(b"another site", r.body)
        self.assertEqual(self.svc.sessions(), sessions)  # nothing made or removed
        self.assertEqual(len(self.platform.install_requests()), installs)

    def test_allowed_forms_reach_the_handler(self):
        for headers in self.allowed_headers():
            with self.subTest(headers=headers):
                r = self.svc.get("/get-all-wex", headers=headers)
                self.assertEqual(r.status, 200, r.body)
                r = self.svc.post_form("/clone-wex", {"pageId": "org.example.notes",
                                                      "count": "1"}, headers=headers)
                self.assertEqual(r.status, 200, r.body)
                self.svc.request("DELETE", f"/cleanup/{r.json()['sessionId']}", headers=headers)

    def test_page_static_files_and_install_route_open_to_any_site(self):
        headers = {"Sec-Fetch-Site": "cross-site", "Origin": "http://evil.example"}
        for path in ["/", "/static/vs/loader.js",
                     f"/wex-install/{self.sid}/output/{self.files[0]}"]:
            with self.subTest(path=path):
                self.assertEqual(self.svc.get(path, headers=headers).status, 200)
        # A top-level navigation from a link on another site.
        r = self.svc.get("/", headers={"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "navigate"})
        self.assertEqual(r.status, 200)


class HostTest(unittest.TestCase):
    """The names under which the service answers (DNS rebinding)."""

    def hosts_answered(self, stack, hosts):
        out = {}
        for host in hosts:
            r = stack.service.get("/", headers={"Host": host})
            out[host] = r.status
        return out

    def test_host_table(self):
        stack = wh.Stack()
        try:
            port = stack.service.port
            own = ["127.0.0.1", f"127.0.0.1:{port}", f"[::1]:{port}", "[::1]",
                   f"localhost:{port}", "LOCALHOST", "nas", f"nas:{port}", "box.local",
                   "box.lan", "nas.home.arpa", "svc.internal", "nas.lan."]
            foreign = ["evil.example", f"evil.example:{port}", "127.0.0.1.nip.io",
                       "localhost.evil.example", "lan.evil.example", "[::1", "a:b:c",
                       "box.local.evil.example"]
            want = {h: 200 for h in own}
            want.update({h: 421 for h in foreign})
            self.assertEqual(self.hosts_answered(stack, own + foreign), want)
            # Every route, the page's own API and the install route alike; the sentence names
            # the setting.
            for path in ["/get-all-wex", "/static/vs/loader.js", "/wex-install/x/y",
                         "/nothing"]:
                with self.subTest(path=path):
                    r = stack.service.get(path, headers={"Host": "evil.example"})
                    self.assertEqual(r.status, 421)
                    self.assertIn(b"WEX_CLONER_ALLOWED_HOSTS", r.body)
        finally:
            stack.close()

    def test_allowed_hosts_setting(self):
        stack = wh.Stack(extra_env={"WEX_CLONER_ALLOWED_HOSTS": "cloner.example.com, Other.Example"})
        try:
            got = self.hosts_answered(stack, ["cloner.example.com", "other.example:8080",
                                               "evil.example", "localhost"])
            self.assertEqual(got, {"cloner.example.com": 200, "other.example:8080": 200,
                                   "evil.example": 421, "localhost": 200})
            # The page under that name may use the API.
            r = stack.service.get("/get-all-wex", headers={
                "Host": "cloner.example.com", "Origin": "http://cloner.example.com"})
            self.assertEqual(r.status, 200)
        finally:
            stack.close()
        stack = wh.Stack(extra_env={"WEX_CLONER_ALLOWED_HOSTS": "*"})
        try:
            self.assertEqual(self.hosts_answered(stack, ["anything.example.org"]),
                             {"anything.example.org": 200})
            # "*" answers to any name, but obeys no other site.
            r = stack.service.get("/get-all-wex", headers={"Origin": "http://evil.example"})
            self.assertEqual(r.status, 403)
        finally:
            stack.close()


class BudgetTest(WebTestBase):
    """Sessions share a small disk budget."""

    BUDGET = 3 << 20

    @classmethod
    def setUpClass(cls):
        cls.stack = wh.Stack(extra_env={"WEX_CLONER_MAX_SESSION_BYTES": str(cls.BUDGET)})
        cls.svc = cls.stack.service
        cls.platform = cls.stack.platform

    def big_package(self):
        import io
        import zipfile
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
            z.writestr("manifest.yml", "package: org.example.big\nname: Big\n")
            z.writestr("filler.bin", os.urandom(1 << 20))
        return buf.getvalue()

    def test_work_beyond_the_budget_is_refused_before_it_is_written(self):
        sessions = self.svc.sessions()
        pkg = self.big_package()
        # 1 MiB times 5 clones: refused, nothing left behind.
        r = self.upload("big.wex", pkg, count=5)
        self.assertEqual((r.status, r.header("Content-Type")), (507, TEXT), r.body)
        self.assertIn(b"needs 5.0 MiB", r.body)
        self.assertIn(b"WEX_CLONER_MAX_SESSION_BYTES", r.body)
        self.assertEqual(self.svc.sessions(), sessions)
        # An upload announced larger than the budget: answered before its body is sent.
        raw = raw_exchange(self.svc.port, (
            f"POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {4 << 20}\r\n"
            "Content-Type: multipart/form-data; boundary=b\r\n\r\n").encode())
        self.assertTrue(raw.startswith(b"HTTP/1.1 507 "), raw[:200])
        self.assertEqual(self.svc.sessions(), sessions)
        # Smaller work still succeeds.
        sid, files = self.upload_session("big.wex", count=1, data=pkg)
        self.assertEqual(len(files), 1)
        # A clone run of 999 from the catalogue: refused with JSON, no session stays.
        sessions = self.svc.sessions()
        r = self.svc.post_form("/clone-wex", {"pageId": "org.example.notes", "count": "999"})
        self.assertEqual((r.status, r.header("Content-Type")), (507, JSON), r.body)
        self.assertIn("WEX_CLONER_MAX_SESSION_BYTES", r.json()["error"])
        self.assertEqual(self.svc.sessions(), sessions)
        r = self.svc.post_form("/clone-wex", {"pageId": "org.example.notes", "count": "1"})
        self.assertEqual(r.status, 200, r.body)
        self.svc.request("DELETE", f"/cleanup/{sid}")

    def test_a_sync_names_at_most_999_clones(self):
        sessions = self.svc.sessions()
        targets = [f"org.example.notes.clone{i}" for i in range(1, 1001)]
        r = self.svc.post_json("/sync-clones", {"sourcePageId": "org.example.notes",
                                                "targetPageIds": targets})
        self.assertEqual(r.status, 400, r.body)
        self.assertIn("at most 999", r.json()["error"])
        self.assertEqual(self.svc.sessions(), sessions)
        # Repeats count once: 999 distinct targets named twice are not refused for their number.
        r = self.svc.post_json("/sync-clones", {"sourcePageId": "org.example.notes",
                                                "targetPageIds": targets[:999] * 2})
        self.assertNotEqual(r.status, 400, r.body)
        if r.status == 200:
            self.svc.request("DELETE", f"/cleanup/{r.json()['sessionId']}")


class SessionLifetimeTest(WebTestBase):
    """A session unused for its time to live is removed; its routes then answer 404."""

    TTL = 3

    @classmethod
    def setUpClass(cls):
        cls.stack = wh.Stack(extra_env={"WEX_CLONER_SESSION_TTL_SECONDS": str(cls.TTL)})
        cls.svc = cls.stack.service
        cls.platform = cls.stack.platform

    def test_unused_sessions_expire_used_ones_stay(self):
        idle, files = self.upload_session(count=1)
        busy, busy_files = self.upload_session(count=1)
        deadline = time.monotonic() + self.TTL * 4
        # Keep one session in use while the other one expires.
        while os.path.isdir(os.path.join(self.svc.base, idle)) and time.monotonic() < deadline:
            self.assertEqual(self.svc.get(f"/download/{busy}/{busy_files[0]}").status, 200)
            time.sleep(0.5)
        self.assertFalse(os.path.isdir(os.path.join(self.svc.base, idle)))
        self.assertTrue(os.path.isdir(os.path.join(self.svc.base, busy)))
        self.assertEqual(self.svc.get(f"/download/{idle}/{files[0]}").status, 404)
        self.assertEqual(self.svc.get(f"/wex-install/{idle}/output/{files[0]}").status, 404)
        # Once unused, it goes too.
        deadline = time.monotonic() + self.TTL * 4
        while os.path.isdir(os.path.join(self.svc.base, busy)) and time.monotonic() < deadline:
            time.sleep(0.5)
        self.assertFalse(os.path.isdir(os.path.join(self.svc.base, busy)))
        self.assertIn("removed session " + idle, self.svc.err.text())


class AnswersAndLogsTest(WebTestBase):
    """Error answers and log lines."""

    def test_error_answers_name_no_server_folder(self):
        # A package whose manifest cannot be read: the error names the file inside the package.
        import io
        import zipfile
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w") as z:
            z.writestr("other.txt", "no manifest here")
        r = self.upload("broken.wex", buf.getvalue(), count=1)
        self.assertEqual(r.status, 500, r.body)
        self.assertTrue(r.text.startswith("Processing error: "), r.body)
        for internal in (self.svc.tmp, self.svc.base, "/tmp/"):
            self.assertNotIn(internal, r.text)
        self.assertIn("manifest.yml", r.text)

    def test_request_values_cannot_forge_or_colour_log_lines(self):
        forged = "[getManifestHandler] forged line"
        r = self.svc.get("/get-manifest/x%0a" + forged.replace(" ", "%20") + "%1b%5b31m")
        self.assertNotEqual(r.status, 200)
        raw_exchange(self.svc.port, b"GET /get-all-wex HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    b"X-HC-User-ID: u\x1b[31mred\r\nConnection: close\r\n\r\n")
        time.sleep(0.5)
        err = self.svc.err.text() + self.svc.out.text()
        self.assertNotIn("\x1b[31m", err)
        self.assertFalse(any(line.startswith(forged) for line in err.splitlines()), err[-2000:])
        self.assertIn("pageId=x\\n" + forged + "\\x1b[31m", err)


class LargeCatalogueTest(unittest.TestCase):
    """A user with 2,000 applications and 5 KB icons: an answer of about 10 MB."""

    def test_whole_list_arrives(self):
        stack = wh.Stack(sim_args=["--large-user", "big:2000"])
        try:
            r = stack.service.get("/get-all-wex", headers={"X-HC-User-ID": "big"})
            self.assertEqual(r.status, 200)
            data = r.json()
            self.assertNotIn("error", data, str(data)[:300])
            self.assertEqual(len(data["data"]), 2000)
            self.assertGreater(len(r.body), 8 << 20)
            for n in (1, 1000, 2000):
                self.assertIn(f'"org.example.large.app{n:04d}"', r.text)
        finally:
            stack.close()


if __name__ == "__main__":
    unittest.main()
