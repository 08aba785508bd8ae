#!/usr/bin/env python3
"""Runs every scenario against our server and its peers, inside the private network
namespace that bench/run made, and writes the table, results.json, the plot and
RESULTS.md. Within a scenario all peers run at once on their own ports and the
repetitions are interleaved (ours, then each peer, then the limits, BENCH_REPS
times), so a change in the machine's load falls on all of them alike. Every wait
is bounded; every process is started and stopped by its PID."""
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
BIG_BYTES = int(os.environ.get("BENCH_BIG_MIB", "1024")) << 20
SMALL_BYTES = 16 << 10
CORES = os.cpu_count() or 1
FS_PROCESSES = int(os.environ.get("BENCH_FS_PROCESSES", str(CORES)))
PORTS = {"ours": 8181, "nginx": 8182, "multer": 8183, "loopback": 8184, "nginx_stock": 8185,
         "sink": 8186}
NGINX_TUNED = "client_body_buffer_size 1m;"

# How each peer is set up, as RESULTS.md states it.
PEER_CONFIG = {
    "ours": "Release build, no settings (it has none); TMPDIR (its spool) on the file system "
            "of the uploads",
    "nginx": f"nginx tuned for uploads: `worker_processes {CORES}` (one per core), "
             "`client_body_buffer_size 1m`, body temp files on the file system of the uploads "
             "(a PUT ends in a rename), `access_log off`, `sendfile on`, keep-alive unlimited; "
             "static copy of our rendered page; WebDAV PUT",
    "nginx_stock": "the same nginx with the stock body buffer (16 KiB): what the tuning buys",
    "multer": "Node.js express 5 + multer 2 disk storage, one process, as its users run it "
              "(`node server.js`; the page read and filled on every GET)",
}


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
            said = ""
            for log_name in (f"{self.name}.err", "error.log"):
                try:
                    with open(os.path.join(self.cwd, log_name), errors="replace") as f:
                        said += f.read()[-600:]
                except OSError:
                    pass
            raise RuntimeError(f"{self.name} did not start listening on {self.port}: {said.strip()}")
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


class Running:
    """Several peers started together and stopped together, by PID."""

    def __init__(self, peers):
        self.peers = peers

    def __enter__(self):
        try:
            for p in self.peers:
                p.start()
        except BaseException:
            self.__exit__()
            raise
        return self.peers

    def __exit__(self, *exc):
        for p in self.peers:
            p.stop()


def wrk(url, seconds, script=None, env=None, threads=None):
    cmd = ["wrk", "-t", str(threads or WRK_THREADS), "-c", str(CONNECTIONS), "-d", f"{seconds}s",
           "--latency"]
    if script:
        cmd += ["-s", script]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.monotonic()
    out = run(cmd + [url], timeout=seconds + 30, env=env)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    # How many cores the client kept busy: near its thread count, it is the bottleneck.
    client_cores = ((after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)) / (
        time.monotonic() - started)
    unit = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 6e4}
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    m = re.search(r"99%\s+([\d.]+)(us|ms|s|m)\b", out)
    p99 = float(m.group(1)) * unit[m.group(2)]
    m = re.search(r"Latency\s+\S+\s+\S+\s+([\d.]+)(us|ms|s|m)\b", out)
    worst = float(m.group(1)) * unit[m.group(2)] if m else None
    bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    errors = re.search(r"Socket errors:.*", out)
    total = int(re.search(r"(\d+) requests in", out).group(1))
    return {"rps": rps, "p99_ms": p99, "max_ms": worst, "requests": total,
            "client_cores": client_cores,
            "non2xx": int(bad.group(1)) if bad else 0,
            "socket_errors": errors.group(0) if errors else ""}


def cpu_seconds(pids):
    """User and system CPU time so far of the processes' threads."""
    ticks = 0
    for pid in pids:
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for t in tasks:
            try:
                with open(f"/proc/{pid}/task/{t}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                ticks += int(fields[11]) + int(fields[12])
            except (OSError, IndexError, ValueError):
                pass
    return ticks / os.sysconf("SC_CLK_TCK")


def summary(values):
    values = [v for v in values if v is not None]
    if not values:
        return None
    return {"median": statistics.median(values), "min": min(values), "max": max(values),
            "runs": values}


def loadavg():
    """The machine's one-minute load average: how busy the shared machine was."""
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def raise_nofile():
    """As many descriptors as this sandbox allows: 10,000 connections need about that many."""
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    limit = 65536 if hard == resource.RLIM_INFINITY else min(65536, hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))


def nginx_conf(work, port, body):
    with open(os.path.join(HERE, "nginx.conf.in")) as f:
        text = f.read()
    for key, value in (("@WORK@", work), ("@PORT@", str(port)), ("@BODY@", body),
                       ("@WORKERS@", str(CORES)),
                       ("@NOFILE@", str(resource.getrlimit(resource.RLIMIT_NOFILE)[0]))):
        text = text.replace(key, value)
    path = os.path.join(work, "nginx.conf")
    with open(path, "w") as f:
        f.write(text)
    return path


class Bench:
    def __init__(self, build, work):
        self.build, self.work = build, work
        self.results = {}
        for d in ("ours", "spool", "multer", "fs", "dd", "nginx", "nginx_stock"):
            os.makedirs(os.path.join(work, d), exist_ok=True)
        for n in ("nginx", "nginx_stock"):
            os.makedirs(os.path.join(work, n, "www"), exist_ok=True)
            os.makedirs(os.path.join(work, n, "body"), exist_ok=True)
        for n in ("ours", "multer"):
            shutil.copy(os.path.join(HERE, "..", "www", "upload.gtpl"), os.path.join(work, n))
        ours_env = dict(os.environ, TMPDIR=os.path.join(work, "spool"))

        def nginx(name, body):
            cwd = os.path.join(work, name)
            return Peer(name, ["nginx", "-p", cwd, "-c", nginx_conf(cwd, PORTS[name], body)], cwd)

        self.peers = {
            "ours": Peer("ours", [os.path.join(build, "server", "uploadserver")],
                         os.path.join(work, "ours"), ours_env),
            "nginx": nginx("nginx", NGINX_TUNED),
            "nginx_stock": nginx("nginx_stock", ""),
            "multer": Peer("multer", ["node", os.path.join(HERE, "node", "server.js"),
                                      str(PORTS["multer"])], os.path.join(work, "multer")),
        }
        self.render_static_page()

    def tool(self, name):
        return os.path.join(self.build, "bench", name)

    def render_static_page(self):
        with self.peers["ours"]:
            out = run(["curl", "-sf", "http://127.0.0.1:8181/upload"], timeout=10)
        for n in ("nginx", "nginx_stock"):
            with open(os.path.join(self.work, n, "www", "upload"), "w") as f:
                f.write(out)

    def store_root(self, name):
        """Where a peer's uploads land."""
        if name.startswith("nginx"):
            return os.path.join(self.work, name, "www", "test")
        return os.path.join(self.work, name, "test")

    def clear_stores(self):
        for name in self.peers:
            shutil.rmtree(self.store_root(name), ignore_errors=True)
        shutil.rmtree(os.path.join(self.work, "fs"), ignore_errors=True)

    # --- scenarios -------------------------------------------------------------

    def page(self):
        log("== GET /upload page, keep-alive,", CONNECTIONS, "connections")
        names = ("ours", "nginx", "multer")
        # wrk's own threads can be what limits the rate: the second pass gives it
        # twice the threads, for ours and nginx.
        wide = 2 * WRK_THREADS
        passes = (("page", names, WRK_THREADS), ("page_wide", ("ours", "nginx"), wide))
        runs = {(key, n): [] for key, peers, _ in passes for n in peers}
        with Running([self.peers[n] for n in names]):
            for n in names:
                wrk(f"http://127.0.0.1:{PORTS[n]}/upload", 1)
            for _ in range(REPS):
                for key, peers, threads in passes:
                    for n in peers:
                        # CPU time per request: on a shared machine a steadier figure than the rate.
                        pids = self.peers[n].pids()
                        before = cpu_seconds(pids)
                        r = wrk(f"http://127.0.0.1:{PORTS[n]}/upload", SECONDS, threads=threads)
                        r["cpu_us"] = (cpu_seconds(pids) - before) * 1e6 / max(1, r["requests"])
                        if r["non2xx"] or r["socket_errors"]:
                            log(f"  {n}: {r['non2xx']} non-2xx, {r['socket_errors']}")
                        runs[(key, n)].append(r)
        for key, peers, threads in passes:
            res = {}
            for n in peers:
                res[n] = {k: summary([r[k] for r in runs[(key, n)]])
                          for k in ("rps", "p99_ms", "max_ms", "cpu_us", "client_cores")}
                log(f"  wrk -t{threads}, {n}: {res[n]['rps']['median']:.0f} req/s, "
                    f"p99 {res[n]['p99_ms']['median']:.2f} ms, "
                    f"{res[n]['cpu_us']['median']:.0f} µs CPU per request, "
                    f"wrk busy {res[n]['client_cores']['median']:.1f} of {threads} cores")
            self.results[key] = res

    def make_big_file(self):
        path = os.path.join(self.work, "big.bin")
        if not os.path.exists(path):
            with open(path, "wb") as f:
                block = os.urandom(16 << 20)
                for i in range(max(1, BIG_BYTES // len(block))):
                    f.write(bytes([i & 0xFF]) + block[1:])
        return path

    def big_command(self, name, client, src):
        """The command that uploads src to a peer; it prints "SECONDS STATUS"."""
        port = PORTS[name]
        put = name.startswith("nginx")
        if client == "sendfile":
            if put:
                return [self.tool("send_upload"), str(port), "put", src, "/test/big/big.bin"]
            return [self.tool("send_upload"), str(port), "form", src, "big", "big.bin"]
        curl = ["curl", "-sS", "-o", "/dev/null", "-w", "%{time_total} %{http_code}"]
        if put:
            return curl + ["-T", src, f"http://127.0.0.1:{port}/test/big/big.bin"]
        return curl + ["-F", "relativePath=big", "-F", "filename=big.bin",
                       "-F", f"uploadfile=@{src};type=application/octet-stream",
                       f"http://127.0.0.1:{port}/upload"]

    def big_once(self, name, client, src):
        peer = self.peers[name]
        peer.reset_peak()
        took, code = run(self.big_command(name, client, src), timeout=180).split()
        stored = os.path.join(self.store_root(name), "big", "big.bin")
        size = os.path.getsize(stored) if os.path.exists(stored) else -1
        shutil.rmtree(os.path.join(self.store_root(name), "big"), ignore_errors=True)
        if size != os.path.getsize(src) or not code.startswith("2"):
            log(f"  {name}: status {code}, stored {size} bytes")
            return None, peer.peak_kib() / 1024
        return float(took), peer.peak_kib() / 1024

    def curl_into_null(self, src):
        """curl -F against an endpoint that drops the body: the client's own ceiling."""
        sink = subprocess.Popen([self.tool("null_sink"), str(PORTS["sink"]), "1"],
                                stdout=subprocess.PIPE, text=True)
        try:
            sink.stdout.readline()
            cmd = ["curl", "-sS", "-o", "/dev/null", "-w", "%{time_total} %{http_code}",
                   "-F", "relativePath=big", "-F", "filename=big.bin",
                   "-F", f"uploadfile=@{src};type=application/octet-stream",
                   f"http://127.0.0.1:{PORTS['sink']}/upload"]
            took, _ = run(cmd, timeout=120).split()
            sink.wait(timeout=30)
            return float(took)
        finally:
            if sink.poll() is None:
                sink.kill()
                sink.wait(timeout=10)

    def big(self, client="curl"):
        key = "big" if client == "curl" else "big_sendfile"
        log(f"== one {BIG_BYTES >> 20} MiB upload, client: {client}")
        src = self.make_big_file()
        names = ["ours", "nginx", "nginx_stock"] + (["multer"] if client == "curl" else [])
        times = {n: [] for n in names}
        peaks = {n: [] for n in names}
        limits = {k: [] for k in ("curl_null", "dd", "loopback_null", "loopback_file")}
        dst = os.path.join(self.work, "dd", "big.bin")
        loopback = [sys.executable, os.path.join(HERE, "loopback.py"), str(PORTS["loopback"]), src]
        with Running([self.peers[n] for n in names]):
            for _ in range(REPS):
                for n in names:
                    t, peak = self.big_once(n, client, src)
                    times[n].append(t)
                    peaks[n].append(peak)
                if client == "curl":
                    limits["curl_null"].append(self.curl_into_null(src))
                    t = time.monotonic()
                    run(["dd", f"if={src}", f"of={dst}", "bs=1M", "status=none"], timeout=120)
                    limits["dd"].append(time.monotonic() - t)
                    os.unlink(dst)
                    limits["loopback_null"].append(float(run(loopback + ["null"], timeout=120)))
                limits["loopback_file"].append(float(run(loopback + [dst], timeout=120)))
                os.unlink(dst)
        res = {n: {"seconds": summary(times[n]), "peak_mib": summary(peaks[n])} for n in names}
        for k, v in limits.items():
            if v:
                res[k] = {"seconds": summary(v)}
        res["bytes"] = os.path.getsize(src)
        for n, v in res.items():
            if isinstance(v, dict) and v["seconds"]:
                peak = f", peak {v['peak_mib']['median']:.1f} MiB" if "peak_mib" in v else ""
                log(f"  {n}: {v['seconds']['median']:.3f} s{peak}")
        self.results[key] = res

    def big_sendfile(self):
        self.big("sendfile")

    def small(self, names):
        key = f"small_{names}"
        log(f"== {SMALL_BYTES // 1024} KiB uploads, {CONNECTIONS} connections, names: {names}")
        script = os.path.join(HERE, "wrk", "upload.lua")
        peers = ("ours", "nginx", "multer")
        runs = {n: [] for n in peers}
        stored = {n: [] for n in peers}
        fs = []
        with Running([self.peers[n] for n in peers]):
            for _ in range(REPS):
                for n in peers:
                    self.clear_stores()
                    env = dict(os.environ, BENCH_MODE="put" if n == "nginx" else "multipart",
                               BENCH_NAMES=names, BENCH_BYTES=str(SMALL_BYTES))
                    r = wrk(f"http://127.0.0.1:{PORTS[n]}", SECONDS, script, env)
                    sub = os.path.join(self.store_root(n), "small" if names == "one" else "new")
                    files = [f for f in os.listdir(sub) if not f.startswith(".")] \
                        if os.path.isdir(sub) else []
                    stored[n].append(len(files))
                    if r["non2xx"] or r["socket_errors"] or not files or \
                            (names == "new" and len(files) < r["requests"] - CONNECTIONS):
                        log(f"  {n}: {r['requests']} requests, {r['non2xx']} non-2xx, "
                            f"{len(files)} files stored {r['socket_errors']}")
                    runs[n].append(r)
                self.clear_stores()
                out = run([self.tool("fs_cycle"), os.path.join(self.work, "fs"),
                           str(FS_PROCESSES), str(SECONDS), str(SMALL_BYTES), names],
                          timeout=SECONDS + 60)
                fs.append(float(re.search(r"([\d.]+) cycles/s", out).group(1)))
        self.clear_stores()
        res = {}
        for n in peers:
            res[n] = {k: summary([r[k] for r in runs[n]]) for k in ("rps", "p99_ms", "max_ms")}
            res[n]["files"] = stored[n]
            log(f"  {n}: {res[n]['rps']['median']:.0f} uploads/s, "
                f"p99 {res[n]['p99_ms']['median']:.1f} ms, max {res[n]['max_ms']['median']:.0f} ms")
        res["fs"] = {"rps": summary(fs)}
        log(f"  file system: {res['fs']['rps']['median']:.0f} cycles/s with {FS_PROCESSES} processes")
        self.results[key] = res

    def small_one(self):
        self.small("one")

    def small_new(self):
        self.small("new")

    def idle(self):
        log(f"== {IDLE_CONNECTIONS} idle keep-alive connections")
        res = {}
        for name in ("ours", "nginx", "multer"):
            peer = self.peers[name]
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
        out = run([self.tool("multipart_gib_bench"), f"--benchmark_repetitions={REPS}",
                   "--benchmark_format=json"], timeout=300)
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


SCENARIOS = "page,big,big_sendfile,small_one,small_new,idle,multipart"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--out", default=HERE)
    ap.add_argument("--commit", default="unknown")
    ap.add_argument("--only", default=SCENARIOS)
    args = ap.parse_args()

    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    # The clients' own ports never take a peer's port: 10,000 idle connections
    # otherwise could hold 8182 and keep nginx from listening there next.
    ports = ",".join(str(p) for p in sorted(PORTS.values()))
    for key, value in (("net.ipv4.ip_local_port_range", "1024 65000"),
                       ("net.ipv4.ip_local_reserved_ports", ports),
                       ("net.ipv4.tcp_tw_reuse", "1"), ("net.core.somaxconn", "65535")):
        subprocess.run(["sysctl", "-qw", f"{key}={value}"], check=False)
    raise_nofile()

    base = "/var/tmp" if os.path.isdir("/var/tmp") else None
    work = tempfile.mkdtemp(prefix="uploadbench.", dir=base)
    started = time.monotonic()
    load_before = loadavg()
    bench = Bench(args.build, work)
    try:
        for name in args.only.split(","):
            if name not in SCENARIOS.split(","):
                raise SystemExit(f"unknown scenario {name}; known: {SCENARIOS}")
            getattr(bench, name)()
    finally:
        for peer in bench.peers.values():
            peer.stop()
        shutil.rmtree(work, ignore_errors=True)
    when = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    load = f"{load_before} at the start, {loadavg()} at the end"
    # A run of some scenarios replaces only theirs in the last results; each
    # scenario keeps the commit, time and load of the run that measured it.
    runs = {}
    previous = os.path.join(args.out, "results.json")
    if set(args.only.split(",")) != set(SCENARIOS.split(",")) and os.path.exists(previous):
        with open(previous) as f:
            old = json.load(f)
        old_meta = old.get("meta", {})
        runs = old_meta.get("runs") or {
            name: {k: old_meta.get(k) for k in ("commit", "when", "load", "reps")} for name in old
            if name != "meta"}
        for run_of in runs.values():
            run_of.setdefault("reps", old_meta.get("reps"))
        for name, value in old.items():
            if name != "meta" and name not in bench.results:
                bench.results[name] = value
    for name in args.only.split(","):
        runs[name] = {"commit": args.commit, "when": when, "load": load, "reps": REPS}
    bench.results["meta"] = {"seconds": round(time.monotonic() - started), "reps": REPS,
                             "duration": SECONDS, "wrk_threads": WRK_THREADS,
                             "connections": CONNECTIONS, "idle_connections": IDLE_CONNECTIONS,
                             "fs_processes": FS_PROCESSES, "commit": args.commit,
                             "load": load, "when": when, "only": args.only,
                             "runs": {n: runs[n] for n in SCENARIOS.split(",") if n in runs},
                             "peers": PEER_CONFIG}
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump(bench.results, f, indent=1)
    subprocess.run([sys.executable, os.path.join(HERE, "report.py"), args.out], check=True)


if __name__ == "__main__":
    main()
