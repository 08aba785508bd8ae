#!/usr/bin/env python3
"""Opens COUNT keep-alive connections to a server, each after one GET of PATH,
leaves them idle and prints the server's resident memory per connection as JSON.

    idle.py PORT PATH COUNT SECONDS PID...

The memory is the sum of VmRSS over the PIDs and their children, before the
connections are opened and once they all sit idle. Bounded by SECONDS."""
import json
import os
import selectors
import socket
import sys
import time

# Seconds the server is left alone before the look: long enough for an allocator that
# returns freed pages on a timer (about a second) to have done so.
SETTLE = float(os.environ.get("BENCH_IDLE_SETTLE", "5"))


def process_tree(pids):
    seen, todo = set(), list(pids)
    while todo:
        pid = todo.pop()
        if pid in seen:
            continue
        seen.add(pid)
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                todo.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return seen


def resident_kib(pids):
    total = 0
    for pid in process_tree(pids):
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def main():
    port, path, count, seconds = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    pids = [int(p) for p in sys.argv[5:]]
    deadline = time.monotonic() + seconds
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    before = resident_kib(pids)

    sel = selectors.DefaultSelector()
    idle, inflight, opened, failed = [], 0, 0, 0
    batch = 256
    while (opened < count or inflight) and time.monotonic() < deadline:
        while opened < count and inflight < batch:
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            sel.register(s, selectors.EVENT_WRITE, {"state": "connect", "got": b""})
            opened += 1
            inflight += 1
        for key, _ in sel.select(timeout=0.5):
            s, st = key.fileobj, key.data
            try:
                if st["state"] == "connect":
                    s.send(request)
                    st["state"] = "read"
                    sel.modify(s, selectors.EVENT_READ, st)
                    continue
                chunk = s.recv(65536)
                if not chunk:
                    raise OSError("closed")
                st["got"] += chunk
                head, sep, body = st["got"].partition(b"\r\n\r\n")
                if not sep:
                    continue
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                if len(body) >= length:
                    sel.unregister(s)
                    idle.append(s)
                    inflight -= 1
            except OSError:
                sel.unregister(s)
                s.close()
                failed += 1
                inflight -= 1
    # Let the server settle, then look at it once all connections are idle.
    time.sleep(min(SETTLE, max(0.0, deadline - time.monotonic())))
    after = resident_kib(pids)
    alive = len(idle)
    print(json.dumps({
        "connections": alive,
        "failed": failed + (count - opened),
        "before_kib": before,
        "after_kib": after,
        "per_connection_kib": (after - before) / alive if alive else None,
    }))
    for s in idle:
        s.close()


if __name__ == "__main__":
    main()
