"""Starts the real wex-cloner web service against the stand-in platform, and speaks HTTP to it.

The stand-in (tools/platform-sim) plays the platform's package manager over its TLS socket, the
app store over HTTP and the local package folder; it starts with sample applications. The web
service is started with the settings the stand-in prints, on a free port, with its own TMPDIR so
that tests can look at the session base directory.
"""

import glob
import http.client
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time

BINARY = os.environ.get("WEX_CLONER", "wex-cloner")
SIM = os.environ.get("WEX_PLATFORM_SIM", "wex-platform-sim")
REPO = os.environ.get("WEX_REPO", os.path.join(os.path.dirname(__file__), "..", ".."))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # lower-case name -> value (the last one)
        self.header_list = []
        self.body = body

    def header(self, name):
        return self.headers.get(name.lower())

    def json(self):
        return json.loads(self.body)

    @property
    def text(self):
        return self.body.decode()


class Stream:
    """Reads a process's standard output on a thread and keeps its lines."""

    def __init__(self, pipe):
        self.lines = []
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._read, args=(pipe,), daemon=True)
        self._thread.start()

    def _read(self, pipe):
        for raw in iter(pipe.readline, b""):
            with self._cond:
                self.lines.append(raw.decode(errors="replace"))
                self._cond.notify_all()
        with self._cond:
            self.lines.append(None)  # end of stream
            self._cond.notify_all()

    def wait_for(self, predicate, timeout=120):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines:
                    if line is not None and predicate(line):
                        return line
                if None in self.lines:
                    return None
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(left)

    def text(self):
        with self._cond:
            return "".join(line for line in self.lines if line is not None)


class Platform:
    """The stand-in platform in a folder of its own."""

    def __init__(self, root, extra_args=()):
        self.root = root
        subprocess.run(["bash", os.path.join(REPO, "scripts", "make_platform_certs.sh"), root],
                       check=True, capture_output=True, timeout=120)
        self.proc = subprocess.Popen([SIM, "--root", root, *extra_args], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.out = Stream(self.proc.stdout)
        if self.out.wait_for(lambda l: l.strip() == "ready") is None:
            self.stop()
            raise RuntimeError("the stand-in platform did not start:\n" + self.out.text())
        self.env = {}
        for line in self.out.text().splitlines():
            if line.startswith("export "):
                name, _, value = line[len("export "):].partition("=")
                self.env[name] = value
        self.store_url = self.env["WEX_CLONER_APPSTORE_META_URL"]

    def install_requests(self):
        host, port = self.store_url[len("http://"):].split(":")
        conn = http.client.HTTPConnection(host, int(port), timeout=60)
        try:
            conn.request("GET", "/sim/install-requests")
            return json.loads(conn.getresponse().read())
        finally:
            conn.close()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


class Service:
    """The web service started against a Platform."""

    def __init__(self, platform, tmp, port=None, extra_env=None):
        self.port = port or free_port()
        self.tmp = tmp
        env = dict(os.environ)
        env.update(platform.env)
        env.update({"TMPDIR": tmp, "WEX_CLONER_PORT": str(self.port)})
        env.update(extra_env or {})
        self.env = env
        self.proc = subprocess.Popen([BINARY, "-web"], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.out = Stream(self.proc.stdout)
        self.err = Stream(self.proc.stderr)
        if self.out.wait_for(lambda l: l.startswith("Open your browser")) is None:
            self.stop()
            raise RuntimeError("the web service did not start:\n" + self.out.text() +
                               self.err.text())
        deadline = time.monotonic() + 60
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=5).close()
                break
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    self.stop()
                    raise RuntimeError("the web service does not accept connections:\n" +
                                       self.out.text() + self.err.text())
                time.sleep(0.05)
        bases = glob.glob(os.path.join(tmp, "wex-sessions-*"))
        assert len(bases) == 1, bases
        self.base = bases[0]

    def request(self, method, path, body=None, headers=None, timeout=300):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            # The path goes out exactly as given, dot segments and escapes included.
            headers = dict(headers or {})
            own_host = any(k.lower() == "host" for k in headers)
            conn.putrequest(method, path, skip_host=own_host, skip_accept_encoding=True)
            if body is not None:
                if isinstance(body, str):
                    body = body.encode()
                headers.setdefault("Content-Length", str(len(body)))
            for k, v in headers.items():
                conn.putheader(k, v)
            conn.endheaders()
            if body is not None:
                conn.send(body)
            r = conn.getresponse()
            data = r.read()
            resp = Response(r.status, {k.lower(): v for k, v in r.getheaders()}, data)
            resp.header_list = r.getheaders()
            return resp
        finally:
            conn.close()

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post_json(self, path, value, headers=None):
        body = value if isinstance(value, (bytes, str)) else json.dumps(value)
        h = {"Content-Type": "application/json"}
        h.update(headers or {})
        return self.request("POST", path, body=body, headers=h)

    def post_form(self, path, fields, files=(), headers=None):
        """A multipart form: fields {name: text}, files [(field, filename, bytes)]."""
        boundary = "wexboundary7d93f1"
        parts = []
        for name, value in fields.items():
            parts.append((f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n'
                          ).encode() + value.encode() + b"\r\n")
        for field, filename, data in files:
            parts.append((f'--{boundary}\r\nContent-Disposition: form-data; name="{field}"; '
                          f'filename="{filename}"\r\nContent-Type: application/octet-stream\r\n\r\n'
                          ).encode() + data + b"\r\n")
        body = b"".join(parts) + f"--{boundary}--\r\n".encode()
        h = {"Content-Type": f"multipart/form-data; boundary={boundary}"}
        h.update(headers or {})
        return self.request("POST", path, body=body, headers=h)

    def sessions(self):
        return sorted(os.listdir(self.base))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


class Stack:
    """A stand-in platform and a web service, in one scratch folder."""

    def __init__(self, extra_env=None, sim_args=()):
        self.root = tempfile.mkdtemp(prefix="wex-web-")
        self.tmp = os.path.join(self.root, "tmp")
        os.mkdir(self.tmp)
        self.platform = Platform(os.path.join(self.root, "platform"), sim_args)
        try:
            self.service = Service(self.platform, self.tmp, extra_env=extra_env)
        except Exception:
            self.platform.stop()
            raise

    def close(self):
        self.service.stop()
        self.platform.stop()
        shutil.rmtree(self.root, ignore_errors=True)
