#!/usr/bin/env python3
"""Turns results.json into the printed table, RESULTS.md and results.svg.

    report.py DIR      (DIR holds results.json; the outputs are written beside it)

Every comparison is drawn as our advantage: higher is better for us, 1 is a tie,
and each bar has its target beside it."""
import json
import os
import platform
import subprocess
import sys


def med(x):
    return None if x is None else x["median"]


def spread(x, fmt):
    if x is None:
        return "n/a"
    return f"{fmt.format(x['median'])} ({fmt.format(x['min'])}–{fmt.format(x['max'])})"


def comparisons(r):
    """Rows: (scenario, comparison, ours, theirs, advantage, target advantage, unit)."""
    rows = []

    def add(scenario, what, ours, theirs, higher_better, target, unit):
        if ours is None or theirs is None or ours == 0 or theirs == 0:
            adv = None
        else:
            adv = ours / theirs if higher_better else theirs / ours
        rows.append((scenario, what, ours, theirs, adv, target, unit))

    def peer(res, name, key):
        return med(res[name][key]) if name in res and res[name].get(key) else None

    p = r.get("page")
    if p:
        add("GET page", "req/s vs nginx static", med(p["ours"]["rps"]), med(p["nginx"]["rps"]),
            True, 1.2, "req/s")
        add("GET page", "p99 vs nginx static", med(p["ours"]["p99_ms"]), med(p["nginx"]["p99_ms"]),
            False, 1.0, "ms")
        add("GET page", "req/s vs multer", med(p["ours"]["rps"]), med(p["multer"]["rps"]),
            True, None, "req/s")
        if p["ours"].get("cpu_us"):
            add("GET page", "CPU time per request vs nginx static", med(p["ours"]["cpu_us"]),
                med(p["nginx"]["cpu_us"]), False, None, "µs")
        if p["ours"].get("client_cores"):
            add("GET page", "cores wrk keeps busy (of its threads) vs nginx static",
                med(p["ours"]["client_cores"]), med(p["nginx"]["client_cores"]), True, None,
                "cores")
    w = r.get("page_wide")
    if w:
        t = 2 * (r.get("meta", {}).get("wrk_threads") or 4)
        add(f"GET page, wrk -t{t}", "req/s vs nginx static", med(w["ours"]["rps"]),
            med(w["nginx"]["rps"]), True, None, "req/s")
        add(f"GET page, wrk -t{t}", "p99 vs nginx static", med(w["ours"]["p99_ms"]),
            med(w["nginx"]["p99_ms"]), False, None, "ms")
        add(f"GET page, wrk -t{t}", "CPU time per request vs nginx static",
            med(w["ours"]["cpu_us"]), med(w["nginx"]["cpu_us"]), False, None, "µs")
    b = r.get("big")
    if b:
        ours = peer(b, "ours", "seconds")
        add("1 GiB, curl", "time: curl -F vs nginx PUT curl -T", ours, peer(b, "nginx", "seconds"),
            False, 1.0, "s")
        add("1 GiB, curl", "time vs stock nginx PUT curl -T", ours,
            peer(b, "nginx_stock", "seconds"), False, None, "s")
        add("1 GiB, curl", "time vs multer", ours, peer(b, "multer", "seconds"), False, None, "s")
        add("1 GiB, curl", "time vs curl -F into a null sink", ours, peer(b, "curl_null", "seconds"),
            False, None, "s")
        add("1 GiB, curl", "time vs dd (file to file)", ours, peer(b, "dd", "seconds"), False, None,
            "s")
    s = r.get("big_sendfile")
    if s:
        ours = peer(s, "ours", "seconds")
        add("1 GiB, sendfile client", "throughput vs nginx PUT, same client", ours,
            peer(s, "nginx", "seconds"), False, 1.0, "s")
        add("1 GiB, sendfile client", "throughput vs loopback socket-to-file copy", ours,
            peer(s, "loopback_file", "seconds"), False, 0.8, "s")
        add("1 GiB, sendfile client", "throughput vs stock nginx PUT", ours,
            peer(s, "nginx_stock", "seconds"), False, None, "s")
    for key, label in (("big", "1 GiB, curl"), ("big_sendfile", "1 GiB, sendfile client")):
        x = r.get(key)
        if not x:
            continue
        add(label, "peak RSS vs 16 MiB", peer(x, "ours", "peak_mib"), 16.0, False, 1.0, "MiB")
        add(label, "peak RSS vs nginx", peer(x, "ours", "peak_mib"), peer(x, "nginx", "peak_mib"),
            False, None, "MiB")
    for key, label, nginx_target, fs_target in (("small_one", "16 KiB, one name", 1.0, 0.95),
                                                 ("small_new", "16 KiB, new names", 1.5, 0.9)):
        x = r.get(key)
        if not x:
            continue
        ours = med(x["ours"]["rps"])
        add(label, "uploads/s vs nginx PUT", ours, med(x["nginx"]["rps"]), True, nginx_target, "/s")
        add(label, "uploads/s vs file system create-write-rename", ours, med(x["fs"]["rps"]), True,
            fs_target, "/s")
        add(label, "uploads/s vs multer", ours, med(x["multer"]["rps"]), True, None, "/s")
        add(label, "p99 vs nginx PUT", med(x["ours"]["p99_ms"]), med(x["nginx"]["p99_ms"]), False,
            None, "ms")
    i = r.get("idle")
    if i:
        ours = i["ours"]["per_connection_kib"]
        add("idle conns", "KiB/conn vs 2 KiB", ours, 2.0, False, 1.0, "KiB")
        add("idle conns", "KiB/conn vs nginx", ours, i["nginx"]["per_connection_kib"], False, None,
            "KiB")
        add("idle conns", "KiB/conn vs multer", ours, i["multer"]["per_connection_kib"], False,
            None, "KiB")
    m = r.get("multipart")
    if m:
        for piece, v in m.items():
            add("multipart reader", f"GB/s ({piece.replace('_', ' ')}) vs 5 GB/s", med(v["gbps"]),
                5.0, True, 1.0, "GB/s")
    return rows


def fmt(v):
    if v is None:
        return "n/a"
    if abs(v) >= 100:
        return f"{v:,.0f}"
    if abs(v) >= 10:
        return f"{v:.1f}"
    return f"{v:.3g}"


def verdict(adv, target):
    if target is None:
        return ""
    if adv is None:
        return "n/a"
    return "met" if adv >= target else "missed"


def table(rows):
    head = ("scenario", "comparison", "ours", "peer", "advantage", "target", "")
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for sc, what, ours, theirs, adv, target, unit in rows:
        lines.append(f"| {sc} | {what} | {fmt(ours)} {unit} | {fmt(theirs)} {unit} | "
                     f"{'n/a' if adv is None else f'{adv:.2f}×'} | "
                     f"{'' if target is None else f'≥ {target:g}×'} | {verdict(adv, target)} |")
    return "\n".join(lines)


LABELS = {
    "nginx": "nginx, tuned",
    "nginx_stock": "nginx, stock body buffer",
    "curl_null": "curl -F into a null sink (the client's ceiling)",
    "dd": "dd bs=1M, file to file",
    "loopback_null": "loopback into /dev/null",
    "loopback_file": "loopback socket-to-file copy",
    "fs": "file system create-write-rename",
}


def label(name):
    return LABELS.get(name, name)


def figures(r):
    """The medians with their spread (min–max over the repetitions), per scenario."""
    out = []
    threads = r.get("meta", {}).get("wrk_threads") or 4
    for key, t in (("page", threads), ("page_wide", 2 * threads)):
        if key not in r:
            continue
        out.append(f"| GET /upload, wrk -t{t} | req/s | p99 ms | max ms | CPU µs per request | "
                   "wrk busy, cores |\n|---|---|---|---|---|---|")
        for n, v in r[key].items():
            out.append(f"| {label(n)} | {spread(v['rps'], '{:,.0f}')} | {spread(v['p99_ms'], '{:.2f}')} | "
                       f"{spread(v.get('max_ms'), '{:.1f}')} | {spread(v.get('cpu_us'), '{:.0f}')} | "
                       f"{spread(v.get('client_cores'), '{:.2f}')} |")
        out.append("")
    for key, title in (("big", "1 GiB upload, curl"), ("big_sendfile", "1 GiB upload, sendfile")):
        if key not in r:
            continue
        size = r[key].get("bytes", 1 << 30)
        title = title.replace("1 GiB", f"{size / (1 << 30):g} GiB")
        out.append(f"| {title} | seconds | GB/s | peak RSS MiB |\n|---|---|---|---|")
        for n, v in r[key].items():
            if not isinstance(v, dict) or not v.get("seconds"):
                continue
            rate = size / 1e9 / v["seconds"]["median"]
            out.append(f"| {label(n)} | {spread(v['seconds'], '{:.3f}')} | {rate:.2f} | "
                       f"{spread(v.get('peak_mib'), '{:.1f}') if 'peak_mib' in v else ''} |")
        out.append("")
    for key in ("small_one", "small_new"):
        if key in r:
            out.append(f"| {key} | uploads/s | p99 ms | max ms |\n|---|---|---|---|")
            for n, v in r[key].items():
                p99 = spread(v["p99_ms"], "{:.2f}") if "p99_ms" in v else ""
                worst = spread(v.get("max_ms"), "{:.1f}") if "max_ms" in v else ""
                out.append(f"| {label(n)} | {spread(v['rps'], '{:,.0f}')} | {p99} | {worst} |")
            out.append("")
    if "idle" in r:
        out.append("| idle connections | open | RSS before KiB | RSS after KiB | KiB per connection |"
                   "\n|---|---|---|---|---|")
        for n, v in r["idle"].items():
            out.append(f"| {label(n)} | {v['connections']} | {v['before_kib']:,} | {v['after_kib']:,} | "
                       f"{fmt(v['per_connection_kib'])} |")
        out.append("")
    if "multipart" in r:
        out.append("| multipart reader | GB/s |\n|---|---|")
        for n, v in r["multipart"].items():
            out.append(f"| {n} | {spread(v['gbps'], '{:.2f}')} |")
        out.append("")
    return "\n".join(out)


def machine():
    def sh(cmd):
        try:
            return subprocess.run(cmd, capture_output=True, text=True, timeout=10,
                                  shell=True).stdout.strip() or "n/a"
        except (OSError, subprocess.TimeoutExpired):
            return "n/a"
    return {
        "nproc": sh("nproc"),
        "memory": sh("free -h | awk '/^Mem:/{print $2}'"),
        "cpu": sh("grep -m1 'model name' /proc/cpuinfo | cut -d: -f2"),
        "kernel": platform.release(),
        "file system": sh("df -T /var/tmp | awk 'NR==2{print $2}'"),
        "nginx": sh("nginx -v 2>&1"),
        "node": sh("node --version"),
        "wrk": sh("wrk -v 2>&1 | head -1"),
    }


def plot(rows, out):
    drawn = [row for row in rows if row[4] is not None]
    dat = os.path.join(out, "results.dat")
    with open(dat, "w") as f:
        for sc, what, _, _, adv, target, _ in drawn:
            label = f"{sc}: {what}".replace('"', "'")
            f.write(f'"{label}" {adv:.4f} {target if target is not None else "NaN"}\n')
    script = f"""
set terminal svg size 1100,{300 + 28 * len(drawn)} font "sans,11" background rgb "white"
set output "{os.path.join(out, 'results.svg')}"
set title "Our advantage over each peer (higher is better; 1 = a tie; dots are the targets)"
set style data histogram
set style fill solid 0.8 border -1
set boxwidth 0.7
set logscale y 2
set grid ytics
set ylabel "advantage (×)"
set xtics rotate by -40 left font ",9"
set key top right
set bmargin 16
set arrow from graph 0, first 1 to graph 1, first 1 nohead lw 2 lc rgb "black"
plot "{dat}" using 2:xtic(1) title "measured" lc rgb "#0b57d0", \\
     "" using 0:3 with points pt 7 ps 1.2 lc rgb "#d93025" title "target"
"""
    try:
        subprocess.run(["gnuplot"], input=script, text=True, check=True, timeout=30)
    except (OSError, subprocess.CalledProcessError, subprocess.TimeoutExpired) as e:
        print(f"plot not made: {e}", file=sys.stderr)


def main():
    out = sys.argv[1]
    with open(os.path.join(out, "results.json")) as f:
        r = json.load(f)
    rows = comparisons(r)
    print(table([row for row in rows if row[5] is not None]))
    print()
    print(table([row for row in rows if row[5] is None]))
    plot(rows, out)
    meta = r.get("meta", {})
    m = machine()
    peers = "\n".join(f"| {n} | {c} |" for n, c in meta.get("peers", {}).items())
    runs = meta.get("runs", {})
    if len({(v["commit"], v["when"]) for v in runs.values()}) > 1:
        # Scenarios measured in different runs (a run of some scenarios replaces theirs).
        measured = ("Each scenario's figures come from one run of `bench/run`; not every\n"
                    "scenario was measured in the same run:\n\n"
                    "| scenarios | commit | when | load average (1 min, 15 cores) | repetitions |\n"
                    "|---|---|---|---|---|\n")
        groups = {}
        for name, v in runs.items():
            key = (v["commit"], v["when"], v["load"], v.get("reps") or meta.get("reps"))
            groups.setdefault(key, []).append(name)
        for (commit, when, load, reps), names in groups.items():
            measured += f"| {', '.join(names)} | `{commit}` | {when} | {load} | {reps} |\n"
        measured += f"""
Ratios across scenarios measured in different runs don't compare; within a scenario
they do. Each figure is the median of its run's repetitions (wrk: {meta.get('duration', '?')} s,
{meta.get('wrk_threads', '?')} threads, {meta.get('connections', '?')} keep-alive connections);
the spread in brackets is the lowest and highest repetition. The last run ({meta.get('only')})
took {meta.get('seconds', '?')} s."""
    else:
        measured = f"""Measured: commit `{meta.get('commit', '?')}`, {meta.get('when', '?')}; the machine's
one-minute load average (on 15 cores, other work included) was {meta.get('load', '?')}.
Each figure is the median of {meta.get('reps', '?')} repetitions (wrk: {meta.get('duration', '?')} s,
{meta.get('wrk_threads', '?')} threads, {meta.get('connections', '?')} keep-alive connections);
the spread in brackets is the lowest and highest repetition. The whole run took
{meta.get('seconds', '?')} s."""
    md = f"""# Benchmark results

Our server against nginx (static page, WebDAV PUT; tuned for uploads, and stock),
Node.js express + multer (disk storage), and the machine's own limits (the file
system's create-write-rename cycle, a loopback socket-to-file copy, dd), all on
loopback inside one private network namespace, on this machine.

Within each scenario the peers are interleaved: every peer runs at once on its own
port and each repetition measures ours, then each peer, then the limit, so a change
in the machine's load falls on all of them alike. Only the ratios within a run count:
the machine is shared and absolute figures drift between runs.

![advantage per scenario](results.svg)

{measured}

## How each peer was configured

| peer | configuration |
|---|---|
{peers}

## Machine

| | |
|---|---|
""" + "\n".join(f"| {k} | {v} |" for k, v in m.items()) + f"""

## Ratios and targets

"Advantage" is ours ÷ peer for rates and peer ÷ ours for times and memory, so above 1
is better for us; the absolute targets (16 MiB, 2 KiB, 5 GB/s) are drawn the same way.
A target of "≥ 0.8×" against a limit means 80 % of what the machine itself does.

{table([row for row in rows if row[5] is not None])}

Other comparisons, without a target:

{table([row for row in rows if row[5] is None])}

## Medians and spread

{figures(r)}
## Commands

| scenario | ours and multer | nginx | limits |
|---|---|---|---|
| GET page | `wrk -t{meta.get('wrk_threads')} -c64 -d{meta.get('duration')}s --latency http://127.0.0.1:PORT/upload` | same URL, a static copy of our rendered page | |
| 1 GiB, curl | `curl -F relativePath=big -F filename=big.bin -F uploadfile=@big.bin;type=application/octet-stream …/upload` | `curl -T big.bin …/test/big/big.bin` (WebDAV PUT) | the same curl -F into `null_sink` (drops the body); `dd if=big.bin of=… bs=1M` |
| 1 GiB, sendfile | `send_upload PORT form big.bin big big.bin` (multipart head, `sendfile()` of the file, closing boundary) | `send_upload PORT put big.bin /test/big/big.bin` | `loopback.py` (sendfile over loopback, received in 1 MiB reads and written into a file on the same file system) |
| 16 KiB uploads | `wrk … -s wrk/upload.lua` with `BENCH_MODE=multipart BENCH_NAMES=one\\|new` | `BENCH_MODE=put` | `fs_cycle DIR {meta.get('fs_processes')} {meta.get('duration')} 16384 one\\|new` (create, write, close, rename, one process per core) |
| idle | `idle.py PORT /upload {meta.get('idle_connections')} 60 PID` (one GET each, then idle; VmRSS of the process tree before and after) | same | |
| multipart reader | `multipart_gib_bench --benchmark_repetitions={meta.get('reps')}` | | |

Peak resident memory is VmHWM, reset through `/proc/PID/clear_refs` before each
upload; for nginx it is the largest of its processes. CPU time per request is the user
and system time of the server's threads (all its processes) during a wrk run, from
`/proc/PID/task/*/stat`, over the requests that run completed. The profile of the scenarios
is in [PROFILE.md](PROFILE.md).
"""
    with open(os.path.join(out, "RESULTS.md"), "w") as f:
        f.write(md)


if __name__ == "__main__":
    main()
