#!/usr/bin/env python3
"""The web service's HTTP layer under load: throughput and latency against the previous build,
a 1 GiB upload with its clones against a static server moving the same bytes, and GET / while
slow clients hold about a thousand connections.

1. wrk -c200 -t2 -d10s --latency on GET / and GET /get-all-wex, the build under test and the
   previous build (--before-build; each with its own stand-in platform) in turn, --pairs pairs:
   requests per second and the 99th percentile latency, median and spread of each, and the
   ratio new / old pair by pair.
2. A 1 GiB version 2 package: curl uploads it with count 2 and downloads both clones (4 GiB
   moved through the service with the clone work); the peer is nginx on loopback moving the same
   bytes with curl (a PUT of the package, two GETs of it). In turn, --pairs pairs: the ratio of
   the times, and the service's peak resident memory (VmHWM).
3. slowhttptest with about --slow-connections connections in each of its modes (slow headers,
   slow body to POST /upload, slow read of the editor's largest file) for --slow-seconds: GET /
   timed on a fresh connection every second meanwhile; median and max.

  python3 bench/http_bench.py --build build --before-build /path/to/old/build [--pairs 5]
"""

import argparse
import io
import os
import re
import resource
import shutil
import socket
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

import webharness as wh  # noqa: E402


def binaries(build):
    return (os.path.join(build, "src", "cli", "wex-cloner"),
            os.path.join(build, "tools", "platform-sim", "wex-platform-sim"))


def start_stack(build, extra_env=None):
    wh.BINARY, wh.SIM = binaries(build)
    return wh.Stack(extra_env=extra_env)


def proc_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_hwm(pid):
    # Writing 5 to clear_refs resets the peak resident size (VmHWM) to the current one.
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def spread(values, fmt="{:.0f}"):
    v = sorted(values)
    return f"{fmt.format(statistics.median(v))} ({fmt.format(v[0])}-{fmt.format(v[-1])})"


def to_ms(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text)
    value, unit = float(m.group(1)), m.group(2)
    return value * {"us": 0.001, "ms": 1, "s": 1000, "m": 60000}[unit]


def run_wrk(url, seconds):
    out = subprocess.run(["wrk", "-c200", "-t2", f"-d{seconds}s", "--latency", url],
                         capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = to_ms(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    socket_errors = re.search(r"Socket errors: (.*)", out)
    bad = (int(errors.group(1)) if errors else 0)
    return rps, p99, bad, socket_errors.group(1) if socket_errors else ""


def bench_wrk(stacks, pairs, seconds):
    """stacks: {"new": Stack, "old": Stack}. Rows of results per path."""
    rows = []
    for path in ["/", "/get-all-wex"]:
        got = {"new": [], "old": []}
        for name, st in stacks.items():  # warm-up, not counted
            run_wrk(f"http://127.0.0.1:{st.service.port}{path}", 2)
        for i in range(pairs):
            for name in ["old", "new"]:
                st = stacks[name]
                rps, p99, bad, sock = run_wrk(f"http://127.0.0.1:{st.service.port}{path}",
                                              seconds)
                got[name].append((rps, p99))
                print(f"  wrk GET {path} pair {i + 1} {name}: {rps:.0f} req/s, p99 {p99:.1f} ms"
                      + (f", {bad} non-2xx" if bad else "") + (f", socket errors {sock}"
                                                               if sock else ""), flush=True)
        ratio_rps = [n[0] / o[0] for n, o in zip(got["new"], got["old"])]
        ratio_p99 = [n[1] / o[1] for n, o in zip(got["new"], got["old"])]
        rows.append({
            "path": path,
            "new_rps": spread([g[0] for g in got["new"]]),
            "old_rps": spread([g[0] for g in got["old"]]),
            "rps_ratio": spread(ratio_rps, "{:.2f}x"),
            "new_p99": spread([g[1] for g in got["new"]], "{:.1f}"),
            "old_p99": spread([g[1] for g in got["old"]], "{:.1f}"),
            "p99_ratio": spread(ratio_p99, "{:.2f}x"),
        })
    return rows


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
        block = os.urandom(1 << 20)

        class Payload(io.RawIOBase):
            left = info.size

            def readable(self):
                return True

            def readinto(self, b):
                n = min(len(b), self.left, len(block))
                b[:n] = block[:n]
                self.left -= n
                return n

        t.addfile(info, io.BufferedReader(Payload(), 1 << 20))


NGINX_CONF = """
{user}
worker_processes 1;
daemon off;
pid {root}/nginx.pid;
error_log {root}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {root}/body;
  proxy_temp_path {root}/proxy;
  fastcgi_temp_path {root}/fastcgi;
  uwsgi_temp_path {root}/uwsgi;
  scgi_temp_path {root}/scgi;
  sendfile on;
  server {{
    listen 127.0.0.1:{port};
    root {root}/files;
    client_max_body_size 0;
    location / {{ dav_methods PUT DELETE; create_full_put_path on; }}
  }}
}}
"""


def curl(*args):
    r = subprocess.run(["curl", "-sS", "--fail", *args], capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"curl {' '.join(args)}: {r.stderr}")
    return r.stdout


def service_transfer(port, package):
    """Upload with count 2, both downloads; the seconds it took."""
    t0 = time.monotonic()
    out = curl("-F", "count=2", "-F", f"file=@{package}", f"http://127.0.0.1:{port}/upload")
    import json
    answer = json.loads(out)
    sid = answer["sessionId"]
    for name in answer["files"]:
        curl("-o", "/dev/null", f"http://127.0.0.1:{port}/download/{sid}/{name}")
    took = time.monotonic() - t0
    curl("-X", "DELETE", f"http://127.0.0.1:{port}/cleanup/{sid}")
    return took


def nginx_transfer(port, package):
    t0 = time.monotonic()
    curl("-T", package, f"http://127.0.0.1:{port}/up/big.wex")
    for _ in range(2):
        curl("-o", "/dev/null", f"http://127.0.0.1:{port}/up/big.wex")
    took = time.monotonic() - t0
    curl("-X", "DELETE", f"http://127.0.0.1:{port}/up/big.wex")
    return took


def bench_transfer(stack, pairs, size_mb, work):
    package = os.path.join(work, "big.wex")
    make_package(package, size_mb)
    size = os.path.getsize(package)
    root = os.path.join(work, "nginx")
    os.makedirs(os.path.join(root, "files"))
    port = wh.free_port()
    with open(os.path.join(root, "nginx.conf"), "w") as f:
        # As root, nginx's worker would otherwise run as nobody, who may not write the sink.
        user = "user root;" if os.geteuid() == 0 else ""
        f.write(NGINX_CONF.format(root=root, port=port, user=user))
    nginx = subprocess.Popen(["nginx", "-c", os.path.join(root, "nginx.conf"), "-p", root],
                             stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError("nginx did not start")
                time.sleep(0.05)
        svc = stack.service
        pid = svc.proc.pid
        idle = proc_kib(pid, "VmRSS")
        hwm_reset = reset_hwm(pid)
        service_transfer(svc.port, package)  # warm-up
        nginx_transfer(port, package)
        times, floors = [], []
        for i in range(pairs):
            times.append(service_transfer(svc.port, package))
            floors.append(nginx_transfer(port, package))
            print(f"  1 GiB pair {i + 1}: service {times[-1]:.2f} s, nginx {floors[-1]:.2f} s",
                  flush=True)
        hwm = proc_kib(pid, "VmHWM")
    finally:
        nginx.terminate()
        nginx.wait()
    return {
        "size_mib": size / 2**20,
        "service_s": spread(times, "{:.2f}"),
        "nginx_s": spread(floors, "{:.2f}"),
        "ratio": spread([t / f for t, f in zip(times, floors)], "{:.2f}x"),
        "idle_rss_mib": idle / 1024,
        "hwm_mib": hwm / 1024,
        "hwm_since_start": not hwm_reset,
    }


def probe(port):
    t0 = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            s.settimeout(10)
            first = b""
            while True:
                b = s.recv(65536)
                if not b:
                    break
                first += b
        ok = first.startswith(b"HTTP/1.1 200 ")
    except OSError:
        ok = False
    return (time.monotonic() - t0) * 1000, ok


def bench_slow(stack, connections, seconds):
    svc = stack.service
    port = svc.port
    base = f"http://127.0.0.1:{port}"
    modes = [
        ("slow headers (-H)", ["-H", "-i", "10", "-x", "24", "-u", base + "/"]),
        ("slow body to POST /upload (-B)", ["-B", "-i", "10", "-s", "65536", "-x", "10",
                                           "-u", base + "/upload"]),
        ("slow read (-X)", ["-X", "-w", "512", "-y", "1024", "-n", "5", "-z", "32", "-k", "3",
                            "-u", base + "/static/vs/editor/editor.main.js"]),
    ]
    rows = []

    def raise_limit():
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, connections * 2 + 1024), hard))

    for name, args in modes:
        log = tempfile.NamedTemporaryFile(prefix="slowhttptest-", suffix=".log", delete=False)
        tool = subprocess.Popen(["slowhttptest", "-c", str(connections), "-r", "500",
                                 "-l", str(seconds), "-p", "3", *args],
                                stdout=log, stderr=subprocess.STDOUT, preexec_fn=raise_limit)
        pid = svc.proc.pid
        started = time.monotonic()
        latencies, failed, threads, conns = [], 0, [], []
        time.sleep(3)  # the connections are opening
        while tool.poll() is None:
            ms, ok = probe(port)
            if ms > 1000 or not ok:
                print(f"    GET / at {time.monotonic() - started:.0f} s: {ms:.0f} ms"
                      + ("" if ok else ", failed"), flush=True)
            latencies.append(ms)
            failed += not ok
            threads.append(proc_kib(pid, "Threads"))
            conns.append(len(os.listdir(f"/proc/{pid}/fd")))
            time.sleep(max(0.0, 1 - ms / 1000))
        log.close()
        with open(log.name, errors="replace") as f:
            # slowhttptest colours its counts: the escapes stand between a label and its number.
            text = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", f.read())
        os.unlink(log.name)
        closed = re.findall(r"closed:\s+(\d+)", text)
        connected = re.findall(r"connected:\s+(\d+)", text)
        rows.append({
            "mode": name,
            "probes": len(latencies),
            "median_ms": statistics.median(latencies) if latencies else float("nan"),
            "max_ms": max(latencies) if latencies else float("nan"),
            "failed": failed,
            "max_threads": max(threads) if threads else 0,
            "max_fds": max(conns) if conns else 0,
            "max_connected": max(map(int, connected)) if connected else 0,
            "closed": int(closed[-1]) if closed else 0,
        })
        r = rows[-1]
        print(f"  {name}: GET / median {r['median_ms']:.1f} ms, max {r['max_ms']:.1f} ms over "
              f"{r['probes']} probes ({failed} failed); service threads at most "
              f"{r['max_threads']}, descriptors at most {r['max_fds']}; slowhttptest connected "
              f"at most {r['max_connected']}, closed by the server {r['closed']}", flush=True)
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(REPO, "build"))
    ap.add_argument("--before-build", required=True)
    ap.add_argument("--pairs", type=int, default=5)
    ap.add_argument("--wrk-seconds", type=int, default=10)
    ap.add_argument("--size-mb", type=int, default=1024)
    ap.add_argument("--slow-connections", type=int, default=1000)
    ap.add_argument("--slow-seconds", type=int, default=60)
    ap.add_argument("--skip", default="", help="comma-separated: wrk,transfer,slow")
    args = ap.parse_args()
    skip = set(filter(None, args.skip.split(",")))
    os.environ["WEX_REPO"] = REPO
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    work = tempfile.mkdtemp(prefix="wex-http-bench-")
    stacks = {}
    try:
        stacks["new"] = start_stack(args.build)
        print(f"load average at the start: {os.getloadavg()}", flush=True)
        if "wrk" not in skip:
            stacks["old"] = start_stack(args.before_build)
            print("wrk -c200 -t2 --latency, old and new in turn:", flush=True)
            wrk_rows = bench_wrk(stacks, args.pairs, args.wrk_seconds)
            stacks.pop("old").close()
        if "transfer" not in skip:
            print(f"{args.size_mb} MiB upload, 2 clones, both downloads; nginx in turn:",
                  flush=True)
            transfer = bench_transfer(stacks["new"], args.pairs, args.size_mb, work)
        if "slow" not in skip:
            print(f"slowhttptest, {args.slow_connections} connections, {args.slow_seconds} s "
                  "each mode; GET / every second:", flush=True)
            slow_rows = bench_slow(stacks["new"], args.slow_connections, args.slow_seconds)
        print(f"load average at the end: {os.getloadavg()}")
        print()
        if "wrk" not in skip:
            print("| Route | Requests/s new | Requests/s old | Ratio new/old | p99 ms new | "
                  "p99 ms old | p99 ratio new/old |")
            print("|---|---|---|---|---|---|---|")
            for r in wrk_rows:
                print(f"| GET {r['path']} | {r['new_rps']} | {r['old_rps']} | {r['rps_ratio']} | "
                      f"{r['new_p99']} | {r['old_p99']} | {r['p99_ratio']} |")
            print()
        if "transfer" not in skip:
            t = transfer
            print("| Transfer | Service (s) | nginx + curl (s) | Ratio | Service peak memory |")
            print("|---|---|---|---|---|")
            print(f"| {t['size_mib']:.0f} MiB upload, 2 clones, 2 downloads | {t['service_s']} | "
                  f"{t['nginx_s']} | {t['ratio']} | {t['hwm_mib']:.1f} MiB (idle "
                  f"{t['idle_rss_mib']:.1f} MiB) |")
            print()
        if "slow" not in skip:
            print("| slowhttptest mode | GET / median ms | GET / max ms | Probes failed | "
                  "Service threads (max) | Service descriptors (max) |")
            print("|---|---|---|---|---|---|")
            for r in slow_rows:
                print(f"| {r['mode']} | {r['median_ms']:.1f} | {r['max_ms']:.1f} | "
                      f"{r['failed']}/{r['probes']} | {r['max_threads']} | "
                      f"{r['max_fds']} |")
    finally:
        for st in stacks.values():
            st.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
