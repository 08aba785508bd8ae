#!/usr/bin/env python3
"""Profiles our server in one scenario, inside the network namespace bench/profile
made, and writes its reports to OUT:

  SCENARIO.perf.txt     CPU profile (perf, cpu-clock samples): self time by function,
                        then inclusive time of the functions that matter here
  SCENARIO.strace.txt   syscalls per request (strace -c -f), path lookups per request
                        (every call that resolves a name, and the steps resolved)
  SCENARIO.heap.txt     allocations per request (heaptrack), by the innermost function
                        (SCENARIO.heap.stacks: the whole stacks, flame-graph format)
                        of ours on the stack; for "idle": the heap each idle connection
                        holds, by the same
  SCENARIO.summary.json the per-request figures, and the wake-ups (context switches of
                        the server's threads) and latencies of an untraced run

    profile.py --build DIR [--heap-build DIR] --out OUT page|small_one|...|idle"""
import argparse
import collections
import json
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

SECONDS = int(os.environ.get("PROFILE_SECONDS", "4"))
IDLE = int(os.environ.get("PROFILE_IDLE", "10000"))
OURS = ("http::", "server::", "tmpl::", "form::", "util::")
# Calls that resolve a file name (when the name is not empty).
PATH_CALLS = {"open", "openat", "openat2", "stat", "lstat", "newfstatat", "statx", "access",
              "faccessat", "faccessat2", "mkdir", "mkdirat", "link", "linkat", "rename",
              "renameat", "renameat2", "unlink", "unlinkat", "readlink", "readlinkat", "chmod",
              "fchmodat", "rmdir", "creat", "truncate", "utimensat"}
INCLUSIVE = ("server::formToken", "smp_call_function_many_cond", "__madvise", "tmpl::Template::parse", "tmpl::Template::execute", "server::servePage",
             "server::receiveUpload", "http::serveConnection", "util::LogLine",
             "util::ConsoleLine", "epoll_wait", "epoll_ctl", "__libc_sendmsg", "__libc_recv",
             "__libc_write", "__libc_open64", "form::RequestForm::parseMultipartForm",
             "server::PendingFile::open", "server::PendingFile::commit", "malloc", "free",
             "operator new", "cfree")


class Load:
    """The scenario's client, run against ours; returns requests done and figures."""

    def __init__(self, scenario, build, work):
        self.scenario, self.build, self.work = scenario, build, work
        self.src = None
        if scenario.startswith("big"):
            self.src = os.path.join(work, "big.bin")
            with open(self.src, "wb") as f:
                block = os.urandom(16 << 20)
                for _ in range(harness.BIG_BYTES // len(block)):
                    f.write(block)

    def __call__(self, seconds):
        url = "http://127.0.0.1:8181"
        # Each run starts from an empty tree: "new names" must not meet the names of a
        # run before it (they would be replacements).
        shutil.rmtree(os.path.join(self.work, "test"), ignore_errors=True)
        if self.scenario == "big":
            took = harness.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{time_total}",
                                "-F", "relativePath=big", "-F", "filename=big.bin",
                                "-F", f"uploadfile=@{self.src};type=application/octet-stream",
                                url + "/upload"], timeout=300)
            return {"requests": 1, "seconds": float(took)}
        if self.scenario == "big_sendfile":
            out = harness.run([os.path.join(self.build, "bench", "send_upload"), "8181", "form",
                               self.src, "big", "big.bin"], timeout=300)
            return {"requests": 1, "seconds": float(out.split()[0])}
        if self.scenario == "page":
            return harness.wrk(url + "/upload", seconds)
        env = dict(os.environ, BENCH_MODE="multipart", BENCH_NAMES=self.scenario.split("_")[1],
                   BENCH_BYTES=str(harness.SMALL_BYTES))
        return harness.wrk(url, seconds, os.path.join(harness.HERE, "wrk", "upload.lua"), env)


def threads_of(pid):
    """CPU ticks and context switches of every thread of pid."""
    out = {}
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{t}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{pid}/task/{t}/status") as f:
                st = dict(line.split(":", 1) for line in f if ":" in line)
        except OSError:
            continue
        out[t] = (int(fields[11]) + int(fields[12]), int(st["voluntary_ctxt_switches"]),
                  int(st["nonvoluntary_ctxt_switches"]))
    return out


def attach(cmd, pid, load, seconds):
    """Runs `cmd -p pid` while the load runs; returns the load's figures."""
    tool = subprocess.Popen(cmd + ["-p", str(pid)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    time.sleep(1)
    figures = load(seconds)
    tool.send_signal(signal.SIGINT)
    _, err = tool.communicate(timeout=300)
    return figures, err


def perf_report(data, requests, rate):
    def report(*extra):
        return subprocess.run(["perf", "report", "-i", data, "--stdio", "--percentage",
                               "relative", "-g", "none"] + list(extra),
                              capture_output=True, text=True, timeout=600).stdout
    selfs = "\n".join(line.rstrip() for line in
                      report("--no-children", "--sort", "dso,sym", "--percent-limit",
                             "0.5").splitlines() if line.strip() and not line.startswith("#"))
    dsos = "\n".join(line.rstrip() for line in
                     report("--no-children", "--sort", "dso").splitlines()
                     if line.strip() and not line.startswith("#"))
    incl = report("--children", "--sort", "sym", "--percent-limit", "0.3")
    keep = [line for line in incl.splitlines()
            if any(k in line for k in INCLUSIVE) and not line.startswith("#")]
    return (f"# {requests} requests under perf ({rate:.0f}/s); self time, share of the "
            "server's samples\n" + selfs + "\n\n# by object\n" + dsos + "\n" +
            "\n# inclusive time (children) of the functions that matter here\n" +
            "\n".join(keep) + "\n")


def strace_counts(text):
    """{syscall: calls} from strace -c output."""
    calls = {}
    for line in text.splitlines():
        m = re.match(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)\s*$", line)
        if m and m.group(2) != "total":
            calls[m.group(2)] = int(m.group(1))
    return calls


def path_lookups(trace):
    """Names resolved and their steps, from a strace -e trace=%file log."""
    lookups, steps, by_call = 0, 0, collections.Counter()
    for line in trace.splitlines():
        m = re.search(r"\b(\w+)\((?:(?:AT_FDCWD|\d+), )?\"([^\"]*)\"", line)
        if not m or m.group(1) not in PATH_CALLS:
            continue
        names = [m.group(2)]
        if m.group(1) in ("linkat", "renameat", "renameat2", "link", "rename"):
            names += re.findall(r", (?:AT_FDCWD|\d+), \"([^\"]*)\"", line[m.end():])[:1]
        for name in names:
            if name:
                lookups += 1
                steps += len([s for s in name.split("/") if s])
                by_call[m.group(1)] += 1
    return lookups, steps, by_call


def heap_sites(stacks_file, top=14):
    """Cost by the innermost frame of ours on each stack of a heaptrack flamegraph file."""
    sites = collections.Counter()
    total = 0
    with open(stacks_file, errors="replace") as f:
        for line in f:
            stack, _, cost = line.rstrip("\n").rpartition(" ")
            if not cost.isdigit():
                continue
            frames = stack.split(";")
            ours = [fr for fr in frames if fr.startswith(OURS)]
            named = [fr for fr in frames if fr.strip()]
            site = re.sub(r" ?\(.*", "", ours[-1] if ours else (named[-1] if named else "?"))
            if not ours:
                site = "not ours: " + site
            sites[site] += int(cost)
            total += int(cost)
    return total, sites.most_common(top)


def heaptrack(binary, work, env, scenario, load, out):
    """Runs ours under heaptrack with the load; returns (requests, stacks file)."""
    data = os.path.join(out, f"{scenario}.heaptrack")
    for f in os.listdir(out):
        if f.startswith(f"{scenario}.heaptrack"):
            os.unlink(os.path.join(out, f))
    peer = harness.Peer("ours", ["heaptrack", "-o", data, binary], work, env).start()
    time.sleep(1)
    # heaptrack's script starts the server and its own interpreter: find the server.
    def exe(pid):
        try:
            return os.path.realpath(f"/proc/{pid}/exe")
        except OSError:
            return ""
    server = [p for p in harness.children(peer.proc.pid) if exe(p) == os.path.realpath(binary)]
    if not server:
        peer.stop()
        raise RuntimeError("heaptrack did not start the server")
    if scenario == "idle":
        r = json.loads(harness.run([sys.executable, os.path.join(harness.HERE, "idle.py"), "8181",
                                    "/upload", str(IDLE), "60", str(server[-1])], timeout=90))
        figures = {"requests": r["connections"]}
        cost = "peak"
    else:
        figures = load(2)
        cost = "allocations"
    # The server ends on SIGTERM; heaptrack then writes out what it gathered.
    os.kill(server[-1], signal.SIGTERM)
    try:
        peer.proc.wait(timeout=120)
    except subprocess.TimeoutExpired:
        pass
    peer.stop()
    gz = [f for f in os.listdir(out) if f.startswith(f"{scenario}.heaptrack")][0]
    stacks = os.path.join(out, f"{scenario}.heap.stacks")
    printed = subprocess.run(["heaptrack_print", "-f", os.path.join(out, gz),
                              "--flamegraph-cost-type", cost, "-F", stacks, "--print-peaks", "0",
                              "--print-allocators", "0", "--print-temporary", "0",
                              "--print-leaks", "0"],
                             capture_output=True, text=True, timeout=600).stdout
    os.unlink(os.path.join(out, gz))
    return figures, stacks, printed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--heap-build", help="the build heaptrack runs (default: --build)")
    ap.add_argument("--out", required=True)
    ap.add_argument("scenario")
    args = ap.parse_args()
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    harness.raise_nofile()
    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="uploadprof.", dir="/var/tmp")
    shutil.copy(os.path.join(harness.HERE, "..", "www", "upload.gtpl"), work)
    binary = os.path.join(args.build, "server", "uploadserver")
    env = dict(os.environ, TMPDIR=work)
    name = args.scenario
    out = args.out
    summary = {"scenario": name}
    load = Load(name, args.build, work)

    def per(n, requests):
        return round(n / max(1, requests), 2)

    try:
        if name != "idle":
            # Untraced: rate, latency and wake-ups per request.
            with harness.Peer("ours", [binary], work, env) as peer:
                load(1)
                before = threads_of(peer.proc.pid)
                figures = load(SECONDS)
                after = threads_of(peer.proc.pid)
            n = figures["requests"]
            vol = sum(after[t][1] - before.get(t, (0, 0, 0))[1] for t in after)
            invol = sum(after[t][2] - before.get(t, (0, 0, 0))[2] for t in after)
            ticks = sum(after[t][0] - before.get(t, (0, 0, 0))[0] for t in after)
            summary.update({"requests": n, "rate": figures.get("rps"),
                            "p99_ms": figures.get("p99_ms"), "max_ms": figures.get("max_ms"),
                            "seconds": figures.get("seconds"),
                            "voluntary_switches_per_request": per(vol, n),
                            "involuntary_switches_per_request": per(invol, n),
                            "cpu_us_per_request": round(ticks * 1e6 / os.sysconf("SC_CLK_TCK")
                                                        / max(1, n), 1)})

            # CPU profile.
            with harness.Peer("ours", [binary], work, env) as peer:
                data = os.path.join(out, f"{name}.perf.data")
                figures, _ = attach(["perf", "record", "-e", "cpu-clock", "-F", "999", "-g",
                                     "-o", data], peer.proc.pid, load, SECONDS)
            rate = figures.get("rps") or 1 / figures.get("seconds", 1)
            with open(os.path.join(out, f"{name}.perf.txt"), "w") as f:
                f.write(perf_report(data, figures["requests"], rate))
            os.unlink(data)

            # Syscalls per request, then the names they resolve.
            with harness.Peer("ours", [binary], work, env) as peer:
                figures, err = attach(["strace", "-c", "-f", "-q"], peer.proc.pid, load, SECONDS)
            n = figures["requests"]
            calls = strace_counts(err)
            trace_file = os.path.join(out, f"{name}.files.trace")
            with harness.Peer("ours", [binary], work, env) as peer:
                figures2, _ = attach(["strace", "-f", "-q", "-e", "trace=%file", "-o",
                                      trace_file], peer.proc.pid, load, min(SECONDS, 2))
            with open(trace_file, errors="replace") as f:
                lookups, steps, by_call = path_lookups(f.read())
            os.unlink(trace_file)
            n2 = figures2["requests"]
            summary.update({
                "syscalls_per_request": per(sum(calls.values()), n),
                "by_syscall_per_request": {k: per(v, n) for k, v in
                                           sorted(calls.items(), key=lambda kv: -kv[1])},
                "path_lookups_per_request": per(lookups, n2),
                "path_steps_per_request": per(steps, n2),
                "path_lookups_by_call": {k: per(v, n2) for k, v in by_call.most_common()},
            })
            with open(os.path.join(out, f"{name}.strace.txt"), "w") as f:
                f.write(f"# {n} requests under strace -c -f; "
                        f"{summary['syscalls_per_request']} syscalls per request\n")
                for k, v in summary["by_syscall_per_request"].items():
                    f.write(f"{k:>16} {v:8.2f} per request\n")
                f.write(f"\n# path lookups per request: {summary['path_lookups_per_request']} "
                        f"names, {summary['path_steps_per_request']} steps\n")
                for k, v in summary["path_lookups_by_call"].items():
                    f.write(f"{k:>16} {v:8.2f} per request\n")
                f.write("\n" + err)

        # Allocations per request, or the heap an idle connection holds.
        heap_binary = os.path.join(args.heap_build or args.build, "server", "uploadserver")
        figures, stacks, printed = heaptrack(heap_binary, work, env, name, load, out)
        total, sites = heap_sites(stacks)
        n = figures["requests"]
        with open(os.path.join(out, f"{name}.heap.txt"), "w") as f:
            if name == "idle":
                f.write(f"# {n} idle connections; heap at the peak: {total / max(1, n):.0f} "
                        "bytes per connection, by the innermost function of ours\n")
                for site, cost in sites:
                    f.write(f"{cost / max(1, n):10.0f} B  {site}\n")
                summary.update({"connections": n, "heap_bytes_per_connection": total / max(1, n),
                                "heap_sites": {s: round(c / max(1, n)) for s, c in sites}})
            else:
                f.write(f"# {n} requests; {total / max(1, n):.1f} allocations per request, "
                        "by the innermost function of ours\n")
                for site, cost in sites:
                    f.write(f"{cost / max(1, n):10.2f}  {site}\n")
                summary.update({"allocations_per_request": round(total / max(1, n), 1),
                                "allocation_sites": {s: per(c, n) for s, c in sites}})
            f.write("\n" + printed)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    with open(os.path.join(out, f"{name}.summary.json"), "w") as f:
        json.dump(summary, f, indent=1)
    print(json.dumps(summary, indent=1))


if __name__ == "__main__":
    main()
