#!/usr/bin/env python3
"""Runs every scenario against our server and its peers, inside the private network
namespace that bench/run made, and writes the table, results.json, the plot and
RESULTS.md. Each figure is repeated BENCH_REPS times; every wait is bounded."""
import argparse
import json
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPS = int(os.environ.get("BENCH_REPS", "3"))
SECONDS = int(os.environ.get("BENCH_SECONDS", "5"))
WRK_THREADS = int(os.environ.get("BENCH_WRK_THREADS", "4"))
CONNECTIONS = 64
IDLE_CONNECTIONS = int(os.environ.get("BENCH_IDLE", "10000"))
BIG_BYTES = 1 << 30
SMALL_BYTES = 16 << 10
FS_PROCESSES = int(os.environ.get("BENCH_FS_PROCESSES", str(os.cpu_count() or 1)))
PORTS = {"ours": 8181, "nginx": 8182, "multer": 8183, "loopback": 8184}


def log(*words):
    print(*words, file=sys.stderr, flush=True)


def run(cmd, timeout, env=None, cwd=None):
    """Runs a client to completion within `timeout` seconds; returns its stdout."""
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=env, cwd=cwd)
    if p.returncode != 0:
        raise RuntimeError(f"{cmd[0]} exited {p.returncode}: {p.stderr.strip()[:300]}")
    return p.stdout


def wait_for_port(port, seconds=15):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def status_kib(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Peer:
    """One server under test, started on demand in its own directory and stopped by PID."""

    def __init__(self, name, cmd, cwd, env=None):
        self.name, self.cmd, self.cwd, self.env = name, cmd, cwd, env
        self.port = PORTS[name]
        self.proc = None

    def start(self):
        out = open(os.path.join(self.cwd, f"{self.name}.out"), "ab")
        err = open(os.path.join(self.cwd, f"{self.name}.err"), "ab")
        self.proc = subprocess.Popen(self.cmd, cwd=self.cwd, env=self.env, stdout=out, stderr=err,
                                     stdin=subprocess.DEVNULL)
        out.close()
        err.close()
        if not wait_for_port(self.port):
            self.stop()
            raise RuntimeError(f"{self.name} did not start listening on {self.port}")
        return self

    def pids(self):
        return [self.proc.pid] + children(self.proc.pid)

    def reset_peak(self):
        for pid in self.pids():
            try:
                with open(f"/proc/{pid}/clear_refs", "w") as f:
                    f.write("5")
            except OSError:
                pass

    def peak_kib(self):
        """The largest peak resident size of any of its processes since reset_peak."""
        return max(status_kib(pid, "VmHWM") for pid in self.pids())

    def stop(self):
        if not self.proc:
            return
        kids = children(self.proc.pid)
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)
        for pid in kids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def wrk(url, seconds, script=None, env=None):
    cmd = ["wrk", "-t", str(WRK_THREADS), "-c", str(CONNECTIONS), "-d", f"{seconds}s", "--latency"]
    if script:
        cmd += ["-s", script]
    out = run(cmd + [url], timeout=seconds + 30, env=env)
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    m = re.search(r"99%\s+([\d.]+)(us|ms|s)\b", out)
    p99 = float(m.group(1)) * {"us": 1e-3, "ms": 1.0, "s": 1e3}[m.group(2)]
    bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    errors = re.search(r"Socket errors:.*", out)
    total = int(re.search(r"(\d+) requests in", out).group(1))
    return {"rps": rps, "p99_ms": p99, "requests": total, "non2xx": int(bad.group(1)) if bad else 0,
            "socket_errors": errors.group(0) if errors else ""}


def summary(values):
    values = [v for v in values if v is not None]
    if not values:
        return None
    return {"median": statistics.median(values), "min": min(values), "max": max(values),
            "runs": values}


class Bench:
    def __init__(self, build, work):
        self.build, self.work = build, work
        self.results = {}
        for d in ("ours", "spool", "nginx/www", "nginx/body", "multer", "fs", "dd"):
            os.makedirs(os.path.join(work, d), exist_ok=True)
        shutil.copy(os.path.join(HERE, "..", "www", "upload.gtpl"), os.path.join(work, "ours"))
        shutil.copy(os.path.join(HERE, "..", "www", "upload.gtpl"), os.path.join(work, "multer"))
        ours_env = dict(os.environ, TMPDIR=os.path.join(work, "spool"))
        self.peers = {
            "ours": Peer("ours", [os.path.join(build, "server", "uploadserver")],
                         os.path.join(work, "ours"), ours_env),
            "nginx": Peer("nginx", ["nginx", "-p", os.path.join(work, "nginx"), "-c",
                                    self.nginx_conf()], os.path.join(work, "nginx")),
            "multer": Peer("multer", ["node", os.path.join(HERE, "node", "server.js"),
                                      str(PORTS["multer"])], os.path.join(work, "multer")),
        }
        self.render_static_page()

    def nginx_conf(self):
        with open(os.path.join(HERE, "nginx.conf.in")) as f:
            text = f.read().replace("@WORK@", self.work).replace("@PORT@", str(PORTS["nginx"]))
            text = text.replace("@NOFILE@", str(resource.getrlimit(resource.RLIMIT_NOFILE)[0]))
        path = os.path.join(self.work, "nginx", "nginx.conf")
        with open(path, "w") as f:
            f.write(text)
        return path

    def render_static_page(self):
        with self.peers["ours"]:
            out = run(["curl", "-sf", "http://127.0.0.1:8181/upload"], timeout=10)
        with open(os.path.join(self.work, "nginx", "www", "upload"), "w") as f:
            f.write(out)

    def store_root(self, name):
        """Where a peer's uploads land."""
        return {"ours": os.path.join(self.work, "ours", "test"),
                "nginx": os.path.join(self.work, "nginx", "www", "test"),
                "multer": os.path.join(self.work, "multer", "test")}[name]

    def clear_stores(self):
        for name in self.peers:
            shutil.rmtree(self.store_root(name), ignore_errors=True)
        shutil.rmtree(os.path.join(self.work, "fs"), ignore_errors=True)

    # --- scenarios -------------------------------------------------------------

    def page(self):
        log("== GET /upload page, keep-alive,", CONNECTIONS, "connections")
        res = {}
        for name, peer in self.peers.items():
            url = f"http://127.0.0.1:{peer.port}/upload"
            with peer:
                wrk(url, 1)
                runs = [wrk(url, SECONDS) for _ in range(REPS)]
            for r in runs:
                if r["non2xx"] or r["socket_errors"]:
                    log(f"  {name}: {r['non2xx']} non-2xx, {r['socket_errors']}")
            res[name] = {"rps": summary([r["rps"] for r in runs]),
                         "p99_ms": summary([r["p99_ms"] for r in runs])}
            log(f"  {name}: {res[name]['rps']['median']:.0f} req/s, "
                f"p99 {res[name]['p99_ms']['median']:.2f} ms")
        self.results["page"] = res

    def make_big_file(self):
        path = os.path.join(self.work, "big.bin")
        if not os.path.exists(path):
            with open(path, "wb") as f:
                block = os.urandom(16 << 20)
                for i in range(BIG_BYTES // len(block)):
                    f.write(bytes([i & 0xFF]) + block[1:])
        return path

    def big(self):
        log("== one 1 GiB upload")
        src = self.make_big_file()
        res = {}
        for name, peer in self.peers.items():
            times, peaks = [], []
            with peer:
                for _ in range(REPS):
                    peer.reset_peak()
                    url = f"http://127.0.0.1:{peer.port}"
                    if name == "nginx":
                        cmd = ["curl", "-sS", "-o", "/dev/null", "-w", "%{time_total} %{http_code}",
                               "-T", src, url + "/test/big/big.bin"]
                    else:
                        cmd = ["curl", "-sS", "-o", "/dev/null", "-w", "%{time_total} %{http_code}",
                               "-F", "relativePath=big", "-F", "filename=big.bin",
                               "-F", f"uploadfile=@{src};type=application/octet-stream",
                               url + "/upload"]
                    took, code = run(cmd, timeout=120).split()
                    stored = os.path.join(self.store_root(name), "big", "big.bin")
                    size = os.path.getsize(stored) if os.path.exists(stored) else -1
                    if size != BIG_BYTES or not code.startswith("2"):
                        log(f"  {name}: status {code}, stored {size} bytes")
                        took = None
                    times.append(float(took) if took else None)
                    peaks.append(peer.peak_kib() / 1024)
                    shutil.rmtree(os.path.join(self.store_root(name), "big"), ignore_errors=True)
            res[name] = {"seconds": summary(times), "peak_mib": summary(peaks)}
            log(f"  {name}: {res[name]['seconds']['median']:.3f} s, "
                f"peak {res[name]['peak_mib']['median']:.1f} MiB")
        dd, null, tofile = [], [], []
        for _ in range(REPS):
            dst = os.path.join(self.work, "dd", "big.bin")
            t = time.monotonic()
            run(["dd", f"if={src}", f"of={dst}", "bs=1M", "status=none"], timeout=120)
            dd.append(time.monotonic() - t)
            os.unlink(dst)
            null.append(float(run([sys.executable, os.path.join(HERE, "loopback.py"),
                                   str(PORTS["loopback"]), src, "null"], timeout=120)))
            tofile.append(float(run([sys.executable, os.path.join(HERE, "loopback.py"),
                                     str(PORTS["loopback"]), src, dst], timeout=120)))
            os.unlink(dst)
        res["dd"] = {"seconds": summary(dd)}
        res["loopback_null"] = {"seconds": summary(null)}
        res["loopback_file"] = {"seconds": summary(tofile)}
        log(f"  dd {res['dd']['seconds']['median']:.3f} s, loopback→null "
            f"{res['loopback_null']['seconds']['median']:.3f} s, loopback→file "
            f"{res['loopback_file']['seconds']['median']:.3f} s")
        self.results["big"] = res

    def small(self, names):
        key = f"small_{names}"
        log(f"== {SMALL_BYTES // 1024} KiB uploads, {CONNECTIONS} connections, names: {names}")
        script = os.path.join(HERE, "wrk", "upload.lua")
        res = {}
        for name, peer in self.peers.items():
            env = dict(os.environ, BENCH_MODE="put" if name == "nginx" else "multipart",
                       BENCH_NAMES=names, BENCH_BYTES=str(SMALL_BYTES))
            url = f"http://127.0.0.1:{peer.port}"
            runs, stored = [], []
            with peer:
                for _ in range(REPS):
                    self.clear_stores()
                    r = wrk(url, SECONDS, script, env)
                    sub = os.path.join(self.store_root(name), "small" if names == "one" else "new")
                    files = [f for f in os.listdir(sub) if not f.startswith(".")] \
                        if os.path.isdir(sub) else []
                    stored.append(len(files))
                    if r["non2xx"] or r["socket_errors"] or not files or \
                            (names == "new" and len(files) < r["requests"] - CONNECTIONS):
                        log(f"  {name}: {r['requests']} requests, {r['non2xx']} non-2xx, "
                            f"{len(files)} files stored {r['socket_errors']}")
                    runs.append(r)
            res[name] = {"rps": summary([r["rps"] for r in runs]),
                         "p99_ms": summary([r["p99_ms"] for r in runs]), "files": stored}
            log(f"  {name}: {res[name]['rps']['median']:.0f} uploads/s")
        fs = []
        for _ in range(REPS):
            self.clear_stores()
            out = run([os.path.join(self.build, "bench", "fs_cycle"), os.path.join(self.work, "fs"),
                       str(FS_PROCESSES), str(SECONDS), str(SMALL_BYTES), names],
                      timeout=SECONDS + 60)
            fs.append(float(re.search(r"([\d.]+) cycles/s", out).group(1)))
        self.clear_stores()
        res["fs"] = {"rps": summary(fs)}
        log(f"  file system: {res['fs']['rps']['median']:.0f} cycles/s with {FS_PROCESSES} processes")
        self.results[key] = res

    def idle(self):
        log(f"== {IDLE_CONNECTIONS} idle keep-alive connections")
        res = {}
        for name, peer in self.peers.items():
            with peer:
                out = run([sys.executable, os.path.join(HERE, "idle.py"), str(peer.port), "/upload",
                           str(IDLE_CONNECTIONS), "60"] + [str(p) for p in peer.pids()[:1]],
                          timeout=90)
            r = json.loads(out)
            if r["failed"]:
                log(f"  {name}: {r['failed']} connections failed")
            res[name] = r
            log(f"  {name}: {r['per_connection_kib']:.2f} KiB per connection "
                f"({r['connections']} open)")
        self.results["idle"] = res

    def multipart(self):
        log("== multipart reader alone, 1 GiB part in memory")
        out = run([os.path.join(self.build, "bench", "multipart_gib_bench"),
                   f"--benchmark_repetitions={REPS}", "--benchmark_format=json"], timeout=300)
        data = json.loads(out)
        res = {}
        for b in data["benchmarks"]:
            if b.get("run_type") != "iteration":
                continue
            piece = "one_piece" if b["run_name"].startswith("BM_ReaderGibPart/0") else "64KiB"
            res.setdefault(piece, []).append(b["bytes_per_second"] / 1e9)
        self.results["multipart"] = {k: {"gbps": summary(v)} for k, v in res.items()}
        log("  " + ", ".join(f"{k}: {v['gbps']['median']:.2f} GB/s"
                             for k, v in self.results["multipart"].items()))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--out", default=HERE)
    ap.add_argument("--only", default="page,big,small_one,small_new,idle,multipart")
    args = ap.parse_args()

    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    for key, value in (("net.ipv4.ip_local_port_range", "1024 65000"),
                       ("net.ipv4.tcp_tw_reuse", "1"), ("net.core.somaxconn", "65535")):
        subprocess.run(["sysctl", "-qw", f"{key}={value}"], check=False)
    # As many descriptors as this sandbox allows: 10,000 connections need about that many.
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    limit = 65536 if hard == resource.RLIM_INFINITY else min(65536, hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))

    base = "/var/tmp" if os.path.isdir("/var/tmp") else None
    work = tempfile.mkdtemp(prefix="uploadbench.", dir=base)
    started = time.monotonic()
    bench = Bench(args.build, work)
    try:
        for name in args.only.split(","):
            if name == "small_one":
                bench.small("one")
            elif name == "small_new":
                bench.small("new")
            else:
                getattr(bench, name)()
    finally:
        for peer in bench.peers.values():
            peer.stop()
        shutil.rmtree(work, ignore_errors=True)
    bench.results["meta"] = {"seconds": round(time.monotonic() - started), "reps": REPS,
                             "duration": SECONDS, "wrk_threads": WRK_THREADS,
                             "connections": CONNECTIONS, "idle_connections": IDLE_CONNECTIONS,
                             "fs_processes": FS_PROCESSES}
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump(bench.results, f, indent=1)
    subprocess.run([sys.executable, os.path.join(HERE, "report.py"), args.out], check=True)


if __name__ == "__main__":
    main()
