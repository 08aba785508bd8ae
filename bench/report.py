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

    p = r.get("page")
    if p:
        add("GET page", "req/s vs nginx static", med(p["ours"]["rps"]), med(p["nginx"]["rps"]),
            True, 1.0, "req/s")
        add("GET page", "p99 vs nginx static", med(p["ours"]["p99_ms"]), med(p["nginx"]["p99_ms"]),
            False, 1.0, "ms")
        add("GET page", "req/s vs multer", med(p["ours"]["rps"]), med(p["multer"]["rps"]),
            True, None, "req/s")
    b = r.get("big")
    if b:
        ours = med(b["ours"]["seconds"])
        add("1 GiB upload", "time vs nginx PUT", ours, med(b["nginx"]["seconds"]), False, 1.0, "s")
        add("1 GiB upload", "time vs multer", ours, med(b["multer"]["seconds"]), False, None, "s")
        add("1 GiB upload", "time vs dd", ours, med(b["dd"]["seconds"]), False, None, "s")
        add("1 GiB upload", "time vs loopback→file", ours, med(b["loopback_file"]["seconds"]),
            False, None, "s")
        add("1 GiB upload", "time vs loopback→/dev/null", ours,
            med(b["loopback_null"]["seconds"]), False, None, "s")
        add("1 GiB upload", "peak RSS vs 16 MiB", med(b["ours"]["peak_mib"]), 16.0, False, 1.0, "MiB")
        add("1 GiB upload", "peak RSS vs nginx", med(b["ours"]["peak_mib"]),
            med(b["nginx"]["peak_mib"]), False, None, "MiB")
        add("1 GiB upload", "peak RSS vs multer", med(b["ours"]["peak_mib"]),
            med(b["multer"]["peak_mib"]), False, None, "MiB")
    for key, label, nginx_target, fs_target, multer_target in (
            ("small_one", "16 KiB, one name", 1.0, None, 3.0),
            ("small_new", "16 KiB, new names", 1.2, 0.9, None)):
        s = r.get(key)
        if not s:
            continue
        ours = med(s["ours"]["rps"])
        add(label, "uploads/s vs nginx PUT", ours, med(s["nginx"]["rps"]), True, nginx_target, "/s")
        add(label, "uploads/s vs multer", ours, med(s["multer"]["rps"]), True, multer_target, "/s")
        add(label, "uploads/s vs file system", ours, med(s["fs"]["rps"]), True, fs_target, "/s")
    i = r.get("idle")
    if i:
        ours = i["ours"]["per_connection_kib"]
        add("idle conns", "KiB/conn vs 4 KiB", ours, 4.0, False, 1.0, "KiB")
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


def figures(r):
    """The medians with their spread (min–max over the repetitions), per scenario."""
    out = []
    if "page" in r:
        out.append("| GET /upload | req/s | p99 ms |\n|---|---|---|")
        for n, v in r["page"].items():
            out.append(f"| {n} | {spread(v['rps'], '{:,.0f}')} | {spread(v['p99_ms'], '{:.2f}')} |")
        out.append("")
    if "big" in r:
        out.append("| 1 GiB upload | seconds | peak RSS MiB |\n|---|---|---|")
        for n, v in r["big"].items():
            out.append(f"| {n} | {spread(v['seconds'], '{:.3f}')} | "
                       f"{spread(v.get('peak_mib'), '{:.1f}') if 'peak_mib' in v else ''} |")
        out.append("")
    for key in ("small_one", "small_new"):
        if key in r:
            out.append(f"| {key} | uploads/s | p99 ms |\n|---|---|---|")
            for n, v in r[key].items():
                p99 = spread(v["p99_ms"], "{:.2f}") if "p99_ms" in v else ""
                out.append(f"| {n} | {spread(v['rps'], '{:,.0f}')} | {p99} |")
            out.append("")
    if "idle" in r:
        out.append("| idle connections | open | RSS before KiB | RSS after KiB | KiB per connection |"
                   "\n|---|---|---|---|---|")
        for n, v in r["idle"].items():
            out.append(f"| {n} | {v['connections']} | {v['before_kib']:,} | {v['after_kib']:,} | "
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
    print(table(rows))
    plot(rows, out)
    meta = r.get("meta", {})
    m = machine()
    md = f"""# Benchmark results

Our server against nginx (static page, WebDAV PUT), Node.js express + multer (disk
storage), and the physical limits (dd, loopback), all on loopback inside one private
network namespace, on this machine, in one run. Only the ratios within one run count:
the machine is shared and the absolute figures drift between runs.

![advantage per scenario](results.svg)

How this run was made: `bench/run` (setup, Release build, then every scenario).
Each figure is the median of {meta.get('reps', '?')} repetitions of {meta.get('duration', '?')} s
(wrk: {meta.get('wrk_threads', '?')} threads, {meta.get('connections', '?')} keep-alive connections);
the spread in brackets is the lowest and highest repetition. The whole run took
{meta.get('seconds', '?')} s.

## Machine

| | |
|---|---|
""" + "\n".join(f"| {k} | {v} |" for k, v in m.items()) + f"""

## Ratios and targets

"Advantage" is ours ÷ peer for rates and peer ÷ ours for times and memory, so above 1
is better for us; the absolute targets (16 MiB, 4 KiB, 5 GB/s) are drawn the same way.

{table(rows)}

## Medians and spread

{figures(r)}
## Commands

| scenario | ours and multer | nginx | limits |
|---|---|---|---|
| GET page | `wrk -t{meta.get('wrk_threads')} -c64 -d{meta.get('duration')}s --latency http://127.0.0.1:PORT/upload` | same URL, a static copy of our rendered page | |
| 1 GiB upload | `curl -F relativePath=big -F filename=big.bin -F uploadfile=@big.bin;type=application/octet-stream …/upload` | `curl -T big.bin …/test/big/big.bin` (WebDAV PUT) | `dd if=big.bin of=… bs=1M`; `loopback.py` (sendfile over loopback into /dev/null, or into a file) |
| 16 KiB uploads | `wrk … -s wrk/upload.lua` with `BENCH_MODE=multipart BENCH_NAMES=one\\|new` | `BENCH_MODE=put` | `fs_cycle DIR {meta.get('fs_processes')} {meta.get('duration')} 16384 one\\|new` (create, write, close, rename) |
| idle | `idle.py PORT /upload {meta.get('idle_connections')} 60 PID` (one GET each, then idle; VmRSS of the process tree before and after) | same | |
| multipart reader | `multipart_gib_bench --benchmark_repetitions={meta.get('reps')}` | | |

Peak resident memory is VmHWM, reset through `/proc/PID/clear_refs` before each
upload; for nginx it is the largest of its processes. The profile of the scenarios
where we miss a target is in [PROFILE.md](PROFILE.md).
"""
    with open(os.path.join(out, "RESULTS.md"), "w") as f:
        f.write(md)


if __name__ == "__main__":
    main()
