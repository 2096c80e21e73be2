#!/usr/bin/env python3
"""Resident memory of the web service while it takes a 1 GB upload, clones it and sends the
clone back.

Starts the stand-in platform and the web service (from the build folder), makes a version 2
package of about --size-mb megabytes (a random, incompressible payload), then --runs times:
uploads it with count 1 (the multipart body streamed from the file), downloads the clone
(streamed and discarded), and removes the session. A sampler reads the service's VmRSS from
/proc every 20 ms; the kernel's own high-water mark (VmHWM) is read at the end. The floor for
the transfer time is `cp` of the package file, run in turn with the service.

  python3 bench/web_memory.py [--size-mb 1024] [--runs 5] [--build build]
"""

import argparse
import http.client
import io
import json
import os
import shutil
import statistics
import subprocess
import sys
import tarfile
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))


def proc_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class Sampler(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.peak = 0
        self.stop_flag = threading.Event()

    def run(self):
        while not self.stop_flag.is_set():
            try:
                self.peak = max(self.peak, proc_kib(self.pid, "VmRSS"))
            except OSError:
                return
            time.sleep(0.02)


def make_package(path, size_mb):
    manifest = b"package: org.example.big\nname: Big\napplication:\n  subdomain: big\n"
    with tarfile.open(path, "w", format=tarfile.USTAR_FORMAT) as t:
        for name, data in [("package.yml", b"package: org.example.big\nname: Big\n"),
                           ("manifest.yml", manifest)]:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
        info = tarfile.TarInfo("data/payload.bin")
        info.size = size_mb << 20

        class Random(io.RawIOBase):
            left = info.size

            def readable(self):
                return True

            def readinto(self, b):
                n = min(len(b), self.left, 1 << 20)
                b[:n] = os.urandom(n)
                self.left -= n
                return n

        t.addfile(info, io.BufferedReader(Random(), 1 << 20))


def upload(port, path):
    boundary = "benchboundary5c1e"
    head = (f'--{boundary}\r\nContent-Disposition: form-data; name="count"\r\n\r\n1\r\n'
            f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="big.wex"\r\n'
            "Content-Type: application/octet-stream\r\n\r\n").encode()
    tail = f"\r\n--{boundary}--\r\n".encode()
    size = os.path.getsize(path)

    def body():
        yield head
        with open(path, "rb") as f:
            while chunk := f.read(1 << 20):
                yield chunk
        yield tail

    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=3600)
    conn.request("POST", "/upload", body=body(),
                 headers={"Content-Type": f"multipart/form-data; boundary={boundary}",
                          "Content-Length": str(len(head) + size + len(tail))})
    r = conn.getresponse()
    data = r.read()
    conn.close()
    if r.status != 200:
        raise RuntimeError(f"upload answered {r.status}: {data[:200]!r}")
    return json.loads(data)


def download(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=3600)
    conn.request("GET", path)
    r = conn.getresponse()
    total = 0
    while chunk := r.read(1 << 20):
        total += len(chunk)
    conn.close()
    if r.status != 200:
        raise RuntimeError(f"download answered {r.status}")
    return total


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size-mb", type=int, default=1024)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--build", default=os.path.join(REPO, "build"))
    args = ap.parse_args()
    os.environ.setdefault("WEX_CLONER", os.path.join(args.build, "src", "cli", "wex-cloner"))
    os.environ.setdefault("WEX_PLATFORM_SIM",
                          os.path.join(args.build, "tools", "platform-sim", "wex-platform-sim"))
    os.environ.setdefault("WEX_REPO", REPO)
    import webharness as wh  # after the environment names the binaries

    work = tempfile.mkdtemp(prefix="wex-web-bench-")
    stack = None
    try:
        package = os.path.join(work, "big.wex")
        make_package(package, args.size_mb)
        size = os.path.getsize(package)
        stack = wh.Stack()
        svc = stack.service
        pid = svc.proc.pid
        idle = proc_kib(pid, "VmRSS")
        peaks, times, floors = [], [], []
        for run in range(args.runs):
            # The floor: copying the file once each way, as separate cp processes.
            t0 = time.monotonic()
            subprocess.run(["cp", package, os.path.join(work, "copy1")], check=True)
            subprocess.run(["cp", os.path.join(work, "copy1"), os.path.join(work, "copy2")],
                           check=True)
            floors.append(time.monotonic() - t0)
            os.remove(os.path.join(work, "copy1"))
            os.remove(os.path.join(work, "copy2"))

            sampler = Sampler(pid)
            sampler.start()
            t0 = time.monotonic()
            answer = upload(svc.port, package)
            sid, name = answer["sessionId"], answer["files"][0]
            got = download(svc.port, f"/download/{sid}/{name}")
            times.append(time.monotonic() - t0)
            sampler.stop_flag.set()
            sampler.join()
            peaks.append(sampler.peak)
            svc.request("DELETE", f"/cleanup/{sid}")
            print(f"run {run + 1}: upload {size / 2**20:.0f} MiB + clone + download "
                  f"{got / 2**20:.0f} MiB in {times[-1]:.1f} s (cp floor {floors[-1]:.1f} s), "
                  f"peak RSS {sampler.peak / 1024:.1f} MiB", flush=True)
        hwm = proc_kib(pid, "VmHWM")
        ratios = sorted(t / f for t, f in zip(times, floors))
        print(f"idle RSS {idle / 1024:.1f} MiB; peak RSS sampled {max(peaks) / 1024:.1f} MiB "
              f"(median {statistics.median(peaks) / 1024:.1f} MiB); kernel high-water mark "
              f"{hwm / 1024:.1f} MiB")
        print(f"time against the cp floor: median {statistics.median(ratios):.2f}x "
              f"(spread {ratios[0]:.2f}x .. {ratios[-1]:.2f}x over {len(ratios)} runs)")
    finally:
        if stack:
            stack.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
