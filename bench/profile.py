#!/usr/bin/env python3
"""Profiles our server in one scenario, inside the network namespace bench/profile
made: a CPU profile (perf, cpu-clock samples), syscalls per request (strace -c) and
allocations per request (heaptrack). Writes its reports to OUT.

    profile.py --build DIR --out OUT page|small_one|small_new|big"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

SECONDS = 4


def load(scenario, seconds):
    """Runs the scenario's client against ours; returns wrk's figures."""
    url = "http://127.0.0.1:8181"
    if scenario == "big":
        src = os.path.join(tempfile.gettempdir(), "uploadprof-big.bin")
        if not os.path.exists(src):
            with open(src, "wb") as f:
                block = os.urandom(16 << 20)
                for _ in range(harness.BIG_BYTES // len(block)):
                    f.write(block)
        took = harness.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{time_total}",
                            "-F", "relativePath=big", "-F", "filename=big.bin",
                            "-F", f"uploadfile=@{src}", url + "/upload"], timeout=120)
        return {"rps": 1 / float(took), "requests": 1}
    if scenario == "page":
        return harness.wrk(url + "/upload", seconds)
    env = dict(os.environ, BENCH_MODE="multipart", BENCH_NAMES=scenario.split("_")[1],
               BENCH_BYTES=str(harness.SMALL_BYTES))
    return harness.wrk(url, seconds, os.path.join(harness.HERE, "wrk", "upload.lua"), env)


def attach(cmd, pid, seconds, scenario):
    """Runs `cmd` attached to pid while the load runs; returns the load's figures."""
    tool = subprocess.Popen(cmd + ["-p", str(pid)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    time.sleep(1)
    figures = load(scenario, seconds)
    tool.send_signal(signal.SIGINT)
    _, err = tool.communicate(timeout=120)
    return figures, err


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("scenario")
    args = ap.parse_args()
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="uploadprof.", dir="/var/tmp")
    shutil.copy(os.path.join(harness.HERE, "..", "www", "upload.gtpl"), work)
    binary = os.path.join(args.build, "server", "uploadserver")
    env = dict(os.environ, TMPDIR=work)
    name = args.scenario
    try:
        # CPU profile: where the time goes, by function.
        with harness.Peer("ours", [binary], work, env) as peer:
            data = os.path.join(args.out, f"{name}.perf.data")
            figures, _ = attach(["perf", "record", "-e", "cpu-clock", "-F", "999", "-g",
                                 "-o", data], peer.proc.pid, SECONDS, name)
        report = subprocess.run(["perf", "report", "-i", data, "--no-children", "--stdio",
                                 "--percent-limit", "0.7", "-g", "none", "--sort", "dso,symbol"],
                                capture_output=True, text=True, timeout=300).stdout
        with open(os.path.join(args.out, f"{name}.perf.txt"), "w") as f:
            f.write(f"# {figures['rps']:.0f} req/s under perf\n" + report)
        os.unlink(data)

        # Syscalls per request.
        with harness.Peer("ours", [binary], work, env) as peer:
            figures, err = attach(["strace", "-c", "-f", "-q"], peer.proc.pid, SECONDS, name)
        total = re.search(r"^\s*100\.00\s+\S+\s+\S+\s+(\d+)", err, re.M)
        per = int(total.group(1)) / figures["requests"] if total else float("nan")
        with open(os.path.join(args.out, f"{name}.strace.txt"), "w") as f:
            f.write(f"# {figures['requests']} requests, {per:.1f} syscalls per request\n" + err)

        # Allocations per request.
        hdata = os.path.join(args.out, f"{name}.heaptrack")
        peer = harness.Peer("ours", ["heaptrack", "-o", hdata, binary], work, env).start()
        time.sleep(1)
        figures = load(name, 2)
        peer.stop()
        time.sleep(1)
        gz = [f for f in os.listdir(args.out) if f.startswith(f"{name}.heaptrack")]
        printed = subprocess.run(["heaptrack_print", "-f", os.path.join(args.out, gz[0]),
                                  "--print-peaks", "0", "--print-temporary", "0",
                                  "--print-leaks", "0", "--print-allocators", "1",
                                  "--print-histogram", "", "-n", "12"],
                                 capture_output=True, text=True, timeout=300).stdout
        calls = re.search(r"total memory allocations?.*?(\d+)|calls to allocation functions: (\d+)",
                          printed)
        n = int(next(g for g in calls.groups() if g)) if calls else 0
        with open(os.path.join(args.out, f"{name}.heaptrack.txt"), "w") as f:
            f.write(f"# {figures['requests']} requests, {n / max(1, figures['requests']):.1f} "
                    "allocations per request\n" + printed)
        for g in gz:
            os.unlink(os.path.join(args.out, g))
    finally:
        shutil.rmtree(work, ignore_errors=True)
        big = os.path.join(tempfile.gettempdir(), "uploadprof-big.bin")
        if os.path.exists(big):
            os.unlink(big)


if __name__ == "__main__":
    main()
