#!/usr/bin/env python3
"""Load, slow-client and fault runs of the real binary on port 8181.

Every run re-executes itself in private network (and, for full disks, mount)
namespaces, so the fixed port and the small file systems it mounts are seen by
nobody else. Every loop is bounded in count and time. --quick is the CTest size;
without it the run is the long one whose figures go into the README. Each scenario
prints its figures as "figure: name value" lines and exits 0 when everything held,
1 when something did not, 77 when it can't run here (no root for namespaces).
"""
import argparse
import asyncio
import concurrent.futures
import fcntl
import hashlib
import os
import random
import re
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import time

PORT = 8181
BOUNDARY = "hardeningBoundary7Qx2Lm9"
ECHO = (b'map[Content-Disposition:[form-data; name="uploadfile"; filename="f.bin"] '
        b"Content-Type:[application/octet-stream]]")
failures = []


def fail(what):
    failures.append(what)
    print("FAIL:", what, flush=True)


def figure(name, value):
    print(f"figure: {name} {value}", flush=True)


# How long anything the runs wait for may take on a busy machine before it counts
# as never: far beyond what it takes, still well within the test's time-out.
GENEROUS_SECONDS = 30


def eventually(done, seconds=GENEROUS_SECONDS):
    """Polls done() until it is true or `seconds` have passed; its last answer."""
    until = time.monotonic() + seconds
    while not done():
        if time.monotonic() >= until:
            return done()
        time.sleep(0.02)
    return True


def unacknowledged(sock):
    """Bytes sent on `sock` that its peer has not acknowledged yet."""
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]


def enter_namespaces(mount):
    """Runs this script again in a private network (and mount) namespace."""
    if os.environ.get("HARDENING_NS") == "1":
        return
    helper = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support",
                          "in_private_network")
    cmd = [helper, *(["--mount"] if mount else []), "--required", sys.executable, *sys.argv]
    os.execve(helper, cmd, dict(os.environ, HARDENING_NS="1"))


class Server:
    """The binary in a fresh working directory, output in files unless told."""

    def __init__(self, args, workdir, stdout=None, stderr=None, preexec=None):
        self.dir = workdir
        os.makedirs(os.path.join(workdir, "tmp"), exist_ok=True)
        shutil.copy(args.page, os.path.join(workdir, "upload.gtpl"))
        env = dict(os.environ, TMPDIR=os.path.join(workdir, "tmp"))
        out = stdout if stdout is not None else open(os.path.join(workdir, "stdout.txt"), "wb")
        err = stderr if stderr is not None else open(os.path.join(workdir, "stderr.txt"), "wb")
        self.proc = subprocess.Popen([args.binary], cwd=workdir, env=env, stdout=out, stderr=err,
                                     preexec_fn=preexec, close_fds=True)
        def listening():
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
                return True
            except OSError:
                if self.proc.poll() is not None:
                    raise RuntimeError("server exited at start")
                return False

        eventually(listening, 2 * GENEROUS_SECONDS)

    def alive(self):
        return self.proc.poll() is None

    def fds(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def descriptors(self):
        """Its descriptors apart from page copies, and the page copies. Each thread
        keeps the last page it rendered in a sealed memory file, so how many copies
        there are depends on which threads happened to serve a GET: at most one
        per thread."""
        other = copies = 0
        for fd in os.listdir(f"/proc/{self.proc.pid}/fd"):
            try:
                target = os.readlink(f"/proc/{self.proc.pid}/fd/{fd}")
            except OSError:
                continue  # closed meanwhile
            if target.startswith("/memfd:body"):
                copies += 1
            else:
                other += 1
        return other, copies

    def threads(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/task"))

    def settled_descriptors(self):
        """The descriptors but page copies once their count has stayed the same for
        a second: connections the clients closed take a moment to go on a busy
        machine."""
        seen = []

        def still():
            seen.append(self.descriptors()[0])
            return len(seen) >= 50 and len(set(seen[-50:])) == 1

        eventually(still)
        return seen[-1]

    def rss_kib(self, field="VmRSS:"):
        """Resident memory now, or at its peak with field "VmHWM:"."""
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(field):
                    return int(line.split()[1])
        return 0

    def kill(self):
        if self.alive():
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def console(self):
        with open(os.path.join(self.dir, "stdout.txt"), "rb") as f:
            return f.read()


def content_block(seed):
    return random.Random(seed).randbytes(65536)


def upload_parts(rel, name, size, seed):
    """Head of the multipart body, a generator of content pieces, and the tail."""
    head = (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"relativePath\"\r\n\r\n{rel}\r\n"
            f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"filename\"\r\n\r\n{name}\r\n"
            f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"uploadfile\"; filename=\"f.bin\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n").encode()
    tail = f"\r\n--{BOUNDARY}--\r\n".encode()
    block = content_block(seed)

    def pieces():
        left, offset = size, seed % 65536
        while left > 0:
            piece = (block[offset:] + block[:offset])[: min(left, 65536)]
            offset = (offset + 4099) % 65536  # a different shift per piece
            left -= len(piece)
            yield piece

    return head, pieces, tail


def expected_digest(size, seed):
    h = hashlib.sha256()
    _, pieces, _ = upload_parts("", "", size, seed)
    for p in pieces():
        h.update(p)
    return h.hexdigest()


def file_digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
    return h.hexdigest()


async def read_response(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    fields = {}
    for line in lines[1:]:
        if ": " in line:
            k, v = line.split(": ", 1)
            fields[k.lower()] = v
    body = b""
    if "content-length" in fields:
        body = await reader.readexactly(int(fields["content-length"]))
    elif fields.get("transfer-encoding") == "chunked":
        while True:
            size = int((await reader.readuntil(b"\r\n")).strip(), 16)
            if size == 0:
                await reader.readuntil(b"\r\n")
                break
            body += await reader.readexactly(size)
            await reader.readexactly(2)
    return status, fields, body


async def open_conn():
    return await asyncio.open_connection("127.0.0.1", PORT, limit=1 << 20)


async def do_get(reader, writer):
    writer.write(b"GET /upload HTTP/1.1\r\nHost: h\r\n\r\n")
    await writer.drain()
    status, _, body = await read_response(reader)
    return status == 200 and b'name="token"' in body


async def do_upload(reader, writer, rel, name, size, seed, pace=None, want_status=200):
    head, pieces, tail = upload_parts(rel, name, size, seed)
    length = len(head) + size + len(tail)
    writer.write((f"POST /upload HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; "
                  f"boundary={BOUNDARY}\r\nContent-Length: {length}\r\n\r\n").encode() + head)
    h = hashlib.sha256()
    try:
        for p in pieces():
            h.update(p)
            writer.write(p)
            await writer.drain()
            if pace:
                await asyncio.sleep(pace)
        writer.write(tail)
        await writer.drain()
    except (BrokenPipeError, ConnectionResetError):
        # The server may answer and close before reading a body it has no use for.
        pass
    status, _, body = await read_response(reader)
    return status == want_status and body == ECHO, h.hexdigest()


def pick_size(rng, max_size):
    # Log-uniform from 1 byte to max_size, with empty uploads among them, so small and
    # big parts both come often; the biggest cross the 32 MiB spooling limit.
    if rng.random() < 0.05:
        return 0
    return int(min(max_size, 2 ** rng.uniform(0, max_size.bit_length())))


async def load_round(server, conns, seconds, max_size, round_no, expected):
    deadline = time.monotonic() + seconds
    counts = {"gets": 0, "uploads": 0, "bytes": 0, "failed": 0}

    async def worker(w):
        rng = random.Random(w * 1000 + round_no)
        i = 0
        while time.monotonic() < deadline:
            try:
                reader, writer = await open_conn()
                # A few requests per connection, so keep-alive reuse is covered too.
                for _ in range(rng.randint(1, 3)):
                    if time.monotonic() >= deadline:
                        break
                    if rng.random() < 0.3:
                        ok = await do_get(reader, writer)
                        counts["gets"] += 1
                    else:
                        size = pick_size(rng, max_size)
                        seed = w * 7_000_003 + round_no * 100_003 + i
                        rel, name = f"r{round_no}/w{w}", f"u{i}"
                        ok, digest = await do_upload(reader, writer, rel, name, size, seed)
                        expected[os.path.join(server.dir, "test", rel, name)] = digest
                        counts["uploads"] += 1
                        counts["bytes"] += size
                        i += 1
                    if not ok:
                        counts["failed"] += 1
                writer.close()
                await writer.wait_closed()
            except (OSError, asyncio.IncompleteReadError, ValueError) as e:
                counts["failed"] += 1
                print("request error:", repr(e), flush=True)

    await asyncio.gather(*(worker(w) for w in range(conns)))
    return counts


def scenario_load(args):
    conns, seconds, max_size = (100, 8, 4 << 20) if args.quick else (1000, 60, 64 << 20)
    work = tempfile.mkdtemp(prefix="hardening-load-")
    server = Server(args, work)
    try:
        expected = {}
        asyncio.run(load_round(server, min(conns, 20), 1, 1 << 16, 0, expected))  # warm-up
        fds0 = server.settled_descriptors()
        rss0 = server.rss_kib()
        results = []
        for r in (1, 2):
            counts = asyncio.run(load_round(server, conns, seconds, max_size, r, expected))
            # Back to where it was, unless something leaked.
            eventually(lambda: server.descriptors()[0] == fds0)
            results.append((counts, *server.descriptors(), server.rss_kib()))
            figure(f"round{r}_requests", counts["gets"] + counts["uploads"])
            figure(f"round{r}_uploaded_bytes", counts["bytes"])
            figure(f"round{r}_failed", counts["failed"])
            if counts["failed"]:
                fail(f"round {r}: {counts['failed']} failed requests")
        threads = server.threads()
        figure("fds_baseline", fds0)
        figure("fds_after_rounds", " ".join(str(x[1]) for x in results))
        figure("page_copies_after_rounds", " ".join(str(x[2]) for x in results))
        figure("threads", threads)
        figure("rss_kib_baseline", rss0)
        figure("rss_kib_after_rounds", " ".join(str(x[3]) for x in results))
        if any(x[1] != fds0 for x in results):
            fail("open descriptors grew")
        if any(x[2] > threads for x in results):
            fail("more page copies than threads")
        # Memory may settle higher after the first round (allocator caches), but a
        # second identical round must not add to it beyond noise.
        if results[1][3] > results[0][3] * 1.25 + 65536:
            fail("resident memory grew between the rounds")
        bad = [p for p, d in expected.items() if not os.path.exists(p) or file_digest(p) != d]
        figure("stored_files_checked", len(expected))
        figure("stored_files_wrong", len(bad))
        if bad:
            fail(f"{len(bad)} stored files differ, e.g. {bad[:3]}")
        if not server.alive():
            fail("server died")
    finally:
        server.kill()
        shutil.rmtree(work, ignore_errors=True)


async def latencies(count, work_id):
    """Latency in ms of `count` normal requests: a page GET and a 4 KiB upload each."""
    out, ok = [], True
    for i in range(count):
        t0 = time.perf_counter()
        reader, writer = await open_conn()
        good = await do_get(reader, writer)
        up, _ = await do_upload(reader, writer, "lat", f"{work_id}-{i}", 4096, i)
        writer.close()
        out.append((time.perf_counter() - t0) * 1000)
        ok = ok and good and up
    return out, ok


def report_latency(name, values):
    values = sorted(values)
    figure(f"{name}_median_ms", f"{statistics.median(values):.2f}")
    figure(f"{name}_p95_ms", f"{values[int(len(values) * 0.95) - 1]:.2f}")


def judge_latency(args, server, work, run):
    """Runs a scenario's coroutine, which returns the unloaded and the loaded
    median latency; the long run holds the loaded one to twice the unloaded."""
    try:
        b, l = asyncio.run(run())
        figure("median_ratio", f"{l / b:.2f}")
        if not args.quick and l > 2 * b:
            fail("normal requests slowed beyond twice their unloaded latency")
        if not server.alive():
            fail("server died")
    finally:
        server.kill()
        shutil.rmtree(work, ignore_errors=True)


def scenario_idle(args):
    idle, samples = (1000, 30) if args.quick else (10000, 200)
    work = tempfile.mkdtemp(prefix="hardening-idle-")
    server = Server(args, work)

    async def run():
        base, ok0 = await latencies(samples, "base")
        conns = []
        for i in range(idle):
            reader, writer = await open_conn()
            writer.write(b"GET /idle HTTP/1.1\r\nHost: h\r\n\r\n")
            await writer.drain()
            status, _, _ = await read_response(reader)
            if status != 404:
                fail(f"idle connection {i} got {status}")
            conns.append((reader, writer))
        figure("idle_connections_held", len(conns))
        loaded, ok1 = await latencies(samples, "idle")
        if not (ok0 and ok1):
            fail("a normal request failed")
        # The idle connections are all still usable.
        for reader, writer in conns[:: max(1, idle // 100)]:
            writer.write(b"GET /idle HTTP/1.1\r\nHost: h\r\n\r\n")
            await writer.drain()
            status, _, _ = await read_response(reader)
            if status != 404:
                fail("an idle connection was dropped")
                break
        for _, writer in conns:
            writer.close()
        report_latency("unloaded", base)
        report_latency("with_idle", loaded)
        return statistics.median(base), statistics.median(loaded)

    judge_latency(args, server, work, run)


def scenario_slow(args):
    slow, seconds, samples = (200, 5, 20) if args.quick else (1000, 30, 100)
    work = tempfile.mkdtemp(prefix="hardening-slow-")
    server = Server(args, work)

    async def dribble(i, stop):
        reader, writer = await open_conn()
        if i % 2:
            data = b"POST /upload HTTP/1.1\r\nHost: h\r\nX-Slow: " + b"s" * 1000
        else:
            body = b"--B\r\nContent-Disposition: form-data; name=\"uploadfile\"; filename=\"s\"\r\n\r\n"
            writer.write(b"POST /upload HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; "
                         b"boundary=B\r\nContent-Length: 100000\r\n\r\n" + body)
            data = b"x" * 1000
        for b in data:
            if stop.is_set():
                break
            writer.write(bytes([b]))
            await writer.drain()
            await asyncio.sleep(1)
        writer.close()

    async def run():
        base, ok0 = await latencies(samples, "base")
        stop = asyncio.Event()
        tasks = [asyncio.create_task(dribble(i, stop)) for i in range(slow)]
        await asyncio.sleep(2)
        loaded, ok1 = [], True
        end = time.monotonic() + seconds
        while time.monotonic() < end and len(loaded) < samples * 10:
            more, good = await latencies(1, f"slow{len(loaded)}")
            loaded += more
            ok1 = ok1 and good
        stop.set()
        await asyncio.gather(*tasks, return_exceptions=True)
        if not (ok0 and ok1):
            fail("a normal request failed")
        figure("slow_clients", slow)
        figure("requests_during_slow_clients", len(loaded))
        report_latency("unloaded", base)
        report_latency("with_slow_clients", loaded)
        return statistics.median(base), statistics.median(loaded)

    judge_latency(args, server, work, run)


def scenario_kill(args):
    rounds = 3 if args.quick else 20
    leftover_spools = leftover_hidden = 0
    for r in range(rounds):
        work = tempfile.mkdtemp(prefix="hardening-kill-")
        os.makedirs(os.path.join(work, "test", "k"))
        old = {}
        for i in range(0, 20, 2):  # half the targets exist beforehand
            path = os.path.join(work, "test", "k", f"t{i}")
            old[path] = f"old content {i} ".encode() * (1000 + i)
            with open(path, "wb") as f:
                f.write(old[path])
        server = Server(args, work)
        rng = random.Random(r)
        sizes = [rng.choice([1 << 10, 1 << 20, 8 << 20, 40 << 20]) for _ in range(20)]

        async def upload(i):
            try:
                reader, writer = await open_conn()
                await do_upload(reader, writer, "k", f"t{i}", sizes[i], 1000 * r + i, pace=0.002)
            except (OSError, asyncio.IncompleteReadError):
                pass  # cut off by the kill

        async def run():
            tasks = [asyncio.create_task(upload(i)) for i in range(20)]
            await asyncio.sleep(rng.uniform(0.2, 1.5))
            server.kill()
            await asyncio.gather(*tasks)

        asyncio.run(run())
        for i in range(20):
            path = os.path.join(work, "test", "k", f"t{i}")
            if not os.path.exists(path):
                if path in old:
                    fail(f"round {r}: existing target t{i} vanished")
                continue
            with open(path, "rb") as f:
                got = f.read()
            if got != old.get(path) and hashlib.sha256(got).hexdigest() != expected_digest(
                    sizes[i], 1000 * r + i):
                fail(f"round {r}: t{i} holds neither its old content nor one whole upload")
        # A replacing store is renamed over its target from a hidden file beside
        # it, which a kill in between leaves there; nothing else may be left.
        strays = []
        for d, _, fs in os.walk(os.path.join(work, "test")):
            for f in fs:
                hidden = re.fullmatch(r"\.(t\d+)\.upload-[A-Za-z0-9]{6}", f)
                if hidden and os.path.join(d, hidden.group(1)) in old:
                    leftover_hidden += 1
                elif not f.startswith("t"):
                    strays.append(os.path.join(d, f))
        if strays:
            fail(f"round {r}: files left in the storage tree: {strays[:3]}")
        leftover_spools += len(os.listdir(os.path.join(work, "tmp")))
        shutil.rmtree(work, ignore_errors=True)
    figure("kill_rounds", rounds)
    figure("concurrent_uploads_per_round", 20)
    figure("spool_files_left_in_TMPDIR", leftover_spools)
    figure("hidden_replacements_left_beside_targets", leftover_hidden)


def mount_tmpfs(path, size):
    os.makedirs(path, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", path], check=True)


def scenario_diskfull(args):
    work = tempfile.mkdtemp(prefix="hardening-full-")
    try:
        mount_tmpfs(os.path.join(work, "test"), "4m")
        # TMPDIR smaller than the 6 MiB parts below: parts within the memory
        # allowance must not depend on it.
        mount_tmpfs(os.path.join(work, "tmp"), "4m")
    except (subprocess.CalledProcessError, FileNotFoundError):
        print("can't mount tmpfs here; skipped")
        sys.exit(77)
    keep = os.path.join(work, "test", "keep")
    with open(keep, "wb") as f:
        f.write(b"old")
    server = Server(args, work)

    async def one(rel, name, size, seed, want_status=200):
        reader, writer = await open_conn()
        try:
            ok, digest = await do_upload(reader, writer, rel, name, size, seed,
                                         want_status=want_status)
        except (OSError, asyncio.IncompleteReadError):
            # Closed before the body was read: the reply may be lost with it.
            ok, digest = None, None
        writer.close()
        return ok, digest

    def stored(rel, name):
        return os.path.join(work, "test", rel, name)

    def tree_files():
        return sorted(os.path.relpath(os.path.join(d, f), os.path.join(work, "test"))
                      for d, _, fs in os.walk(os.path.join(work, "test")) for f in fs)

    try:
        # In-memory part bigger than the storage file system, over an existing file.
        # The echo, with the status that says the disk is full.
        ok, _ = asyncio.run(one("", "keep", 6 << 20, 1, want_status=507))
        if not ok:
            fail(f"full storage, existing target: reply is not the echo with 507 ({ok})")
        with open(keep, "rb") as f:
            if f.read() != b"old":
                fail("full storage: the existing target lost its old content")
        ok, _ = asyncio.run(one("", "new", 6 << 20, 2, want_status=507))
        if not ok or os.path.exists(stored("", "new")):
            fail("full storage, new target: reply wrong or half a file stored")
        # Spooled part bigger than TMPDIR: the parse fails, nothing stored, no spool left.
        before = len(server.console())
        ok, _ = asyncio.run(one("", "spooled", 40 << 20, 3))
        console = server.console()[before:]
        if b"no space left on device" not in console:
            fail(f"full TMPDIR: console says {console!r}")
        if os.path.exists(stored("", "spooled")) or os.listdir(os.path.join(work, "tmp")):
            fail("full TMPDIR: something stored or a spool file left")
        if tree_files() != ["keep"]:
            fail(f"full disks left files: {tree_files()}")
        # Still serving, and a fitting upload goes through whole.
        ok, digest = asyncio.run(one("", "fits", 100_000, 4))
        if not ok or file_digest(stored("", "fits")) != digest:
            fail("after full disks a fitting upload failed")
        figure("disk_full_cases", 3)
        figure("server_alive_after", server.alive())
    finally:
        server.kill()
        for m in ("test", "tmp"):
            subprocess.run(["umount", os.path.join(work, m)], check=False)
        shutil.rmtree(work, ignore_errors=True)


def scenario_outputs(args):
    def closed_pipe():
        r, w = os.pipe()
        os.close(r)
        return w

    setups = {
        "stdout a broken pipe": dict(stdout=closed_pipe()),
        "stderr a broken pipe": dict(stderr=closed_pipe()),
        "stdout closed": dict(stdout=subprocess.DEVNULL, preexec=lambda: os.close(1)),
        "stderr closed": dict(stderr=subprocess.DEVNULL, preexec=lambda: os.close(2)),
        "both closed": dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            preexec=lambda: (os.close(1), os.close(2))),
    }
    for name, setup in setups.items():
        work = tempfile.mkdtemp(prefix="hardening-out-")
        try:
            server = Server(args, work, **setup)
        except RuntimeError:
            fail(f"{name}: the server did not start")
            continue

        async def run():
            good = True
            for i in range(20):
                reader, writer = await open_conn()
                good = good and await do_get(reader, writer)
                ok, digest = await do_upload(reader, writer, "o", f"f{i}", 3000 + i, i)
                writer.close()
                good = good and ok and file_digest(os.path.join(work, "test", "o", f"f{i}")) == digest
            return good

        try:
            # The replies must be exact: a closed stream's descriptor number must never
            # be reused for a socket that then receives trace lines.
            if not asyncio.run(run()):
                fail(f"{name}: a request failed or got a wrong reply")
            if not server.alive():
                fail(f"{name}: the server stopped")
        except (OSError, asyncio.IncompleteReadError, ValueError) as e:
            fail(f"{name}: {e!r}")
        finally:
            server.kill()
            shutil.rmtree(work, ignore_errors=True)
    figure("output_setups", len(setups))


def post_head(length):
    return (f"POST /upload HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; "
            f"boundary={BOUNDARY}\r\nContent-Length: {length}\r\n\r\n").encode()


def send_and_answer(body):
    """Sends one upload, tolerating a server that stops reading early; its status."""
    s = socket.create_connection(("127.0.0.1", PORT), timeout=30)
    try:
        s.sendall(post_head(len(body)))
        view = memoryview(body)
        for i in range(0, len(body), 1 << 20):
            s.sendall(view[i:i + (1 << 20)])
    except (BrokenPipeError, ConnectionResetError):
        pass
    try:
        reply = s.recv(4096)
        return int(reply.split()[1]) if reply else 0
    except OSError:
        return 0
    finally:
        s.close()


def scenario_formmemory(args):
    """What one request, and many at once, can make the form parse hold."""
    held = 600 if args.quick else 1000
    part = 1_000_000  # just under the size a part may keep in RAM
    mib = 1024

    # Many connections, each holding an unfinished part that would stay in RAM.
    work = tempfile.mkdtemp(prefix="hardening-formmemory-")
    server = Server(args, work)
    try:
        base_rss, base_fds = server.rss_kib(), server.fds()
        head, pieces, _ = upload_parts("held", "x", part, 7)
        content = b"".join(pieces())
        conns = []
        for _ in range(held):
            s = socket.create_connection(("127.0.0.1", PORT), timeout=30)
            s.sendall(post_head(len(head) + part + 1000) + head + content)
            conns.append(s)
        rss, last = 0, -1
        for _ in range(100):  # until resident memory holds still
            time.sleep(0.1)
            rss = server.rss_kib()
            if rss == last:
                break
            last = rss
        fds = server.fds()
        figure(f"rss_mib_{held}_held_1mb_parts", f"{rss / mib:.0f}")
        figure(f"rss_mib_idle", f"{base_rss / mib:.0f}")
        figure(f"descriptors_{held}_held_1mb_parts", fds - base_fds)
        # The RAM budget (256 MiB) plus what the connections themselves take.
        if rss - base_rss > (256 + held * 160 // 1024) * mib:
            fail(f"{held} held parts took {rss // mib} MiB")
        if fds - base_fds > 2 * held + 16:
            fail(f"{held} held parts took {fds - base_fds} descriptors")
        for s in conns:
            s.close()
        if not server.alive():
            fail("server died holding parts")
    finally:
        server.kill()
        shutil.rmtree(work, ignore_errors=True)

    # One request whose first part takes the whole memory allowance, then file
    # parts, held open before its final boundary.
    work = tempfile.mkdtemp(prefix="hardening-formmemory-")
    server = Server(args, work)
    try:
        base_fds = server.settled_descriptors()
        head, pieces, _ = upload_parts("fd", "x", 32 << 20, 3)
        one = (f"\r\n--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"uploadfile\"; "
               f"filename=\"o\"\r\n\r\n1").encode()
        body = head + b"".join(pieces()) + one * 996
        s = socket.create_connection(("127.0.0.1", PORT), timeout=30)
        s.sendall(post_head(len(body) + 1000) + body)
        # What the request holds once the server has all of it and its file work
        # is done: every byte acknowledged, then the count still for a second (two
        # samples a tenth apart could meet mid-parse on a busy machine).
        eventually(lambda: unacknowledged(s) == 0)
        fds = server.settled_descriptors()
        figure("descriptors_one_request_997_file_parts_held", fds - base_fds)
        if fds - base_fds > 8:
            fail(f"one request with 997 file parts held {fds - base_fds} descriptors")
        s.close()
    finally:
        server.kill()
        shutil.rmtree(work, ignore_errors=True)

    # One request of a million empty parts; one of a thousand parts with 1 MB headers.
    empty = (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"f\"; filename=\"e\"\r\n"
             "\r\n\r\n").encode() * 1_000_000 + f"--{BOUNDARY}--\r\n".encode()
    big = (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"uploadfile\"; "
           f"filename=\"f\"\r\nX-Big: ").encode() + b"h" * 1_000_000 + b"\r\n\r\nx\r\n"
    headers = big * 1000 + f"--{BOUNDARY}--\r\n".encode()
    for name, body in (("million_empty_parts", empty), ("thousand_1mb_part_headers", headers)):
        work = tempfile.mkdtemp(prefix="hardening-formmemory-")
        server = Server(args, work)
        try:
            before = server.rss_kib("VmHWM:")
            status = send_and_answer(body)
            time.sleep(0.2)
            peak = server.rss_kib("VmHWM:")
            figure(f"peak_rss_mib_{name}", f"{peak / mib:.0f}")
            figure(f"peak_rss_growth_mib_{name}", f"{(peak - before) / mib:.0f}")
            if status != 200 or b"multipart: message too large" not in server.console():
                fail(f"{name}: status {status}, console {server.console()[-200:]!r}")
            if peak - before > 64 * mib:
                fail(f"{name} took {(peak - before) // mib} MiB at its peak")
            if not server.alive():
                fail(f"server died on {name}")
        finally:
            server.kill()
            shutil.rmtree(work, ignore_errors=True)


def scenario_memreturn(args):
    """Resident memory before, at the peak of and after a burst of large requests."""
    conns = 32 if args.quick else 64
    mib = 1024
    field = (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n").encode() + \
        b"n" * (9 << 20) + b"\r\n"
    head, pieces, tail = upload_parts("burst", "x", 900_000, 5)
    work = tempfile.mkdtemp(prefix="hardening-memreturn-")
    server = Server(args, work)
    try:
        idle = server.rss_kib()

        body = field + head + b"".join(pieces()) + tail

        def one(_):
            return send_and_answer(body)

        with concurrent.futures.ThreadPoolExecutor(conns) as pool:
            statuses = list(pool.map(one, range(conns)))
        right_after = server.rss_kib()
        # The allocator returns memory over a few seconds; a busy machine may take
        # longer to get to it, so the wait is for the memory, bounded generously.
        ended = time.monotonic()
        eventually(lambda: server.rss_kib() - idle <= 64 * mib)
        settled = server.rss_kib()
        peak = server.rss_kib("VmHWM:")
        figure("rss_mib_idle", f"{idle / mib:.0f}")
        figure(f"rss_mib_peak_{conns}_requests_of_10mb", f"{peak / mib:.0f}")
        figure("rss_mib_right_after", f"{right_after / mib:.0f}")
        figure("rss_mib_settled", f"{settled / mib:.0f}")
        figure("seconds_to_settle", f"{time.monotonic() - ended:.1f}")
        if statuses.count(200) != conns:
            fail(f"burst: statuses {sorted(set(statuses))}")
        # What a burst took must go back: within 64 MiB of idle once it is over.
        if settled - idle > 64 * mib:
            fail(f"after the burst resident memory stayed at {settled // mib} MiB "
                 f"(idle {idle // mib} MiB)")
        if not server.alive():
            fail("server died in the burst")
    finally:
        server.kill()
        shutil.rmtree(work, ignore_errors=True)


SCENARIOS = {"load": scenario_load, "idle": scenario_idle, "slow": scenario_slow,
             "kill": scenario_kill, "diskfull": scenario_diskfull, "outputs": scenario_outputs,
             "formmemory": scenario_formmemory, "memreturn": scenario_memreturn}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("scenario", choices=SCENARIOS)
    p.add_argument("--quick", action="store_true")
    p.add_argument("--binary", required=True)
    p.add_argument("--page", required=True)
    args = p.parse_args()
    args.binary, args.page = os.path.abspath(args.binary), os.path.abspath(args.page)
    enter_namespaces(mount=args.scenario == "diskfull")
    import resource
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    started = time.monotonic()
    SCENARIOS[args.scenario](args)
    figure("seconds", f"{time.monotonic() - started:.1f}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
