#!/usr/bin/env python3
"""The physical limits of a socket upload on this machine: FILE's bytes sent over
loopback with sendfile and received into /dev/null (SINK "null") or into a new
file on the same file system (SINK the file's path). Prints the seconds taken.

    loopback.py PORT FILE null|PATH"""
import os
import socket
import sys
import time


def main():
    port, source, sink = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(1)
    child = os.fork()
    if child == 0:
        with socket.create_connection(("127.0.0.1", port)) as s, open(source, "rb") as f:
            s.sendfile(f)
        os._exit(0)
    conn, _ = listener.accept()
    start = time.monotonic()
    buf = bytearray(1 << 20)
    view = memoryview(buf)
    total = 0
    out = None if sink == "null" else os.open(sink, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    while True:
        n = conn.recv_into(buf)
        if n == 0:
            break
        total += n
        if out is not None:
            os.write(out, view[:n])
    if out is not None:
        os.close(out)
    elapsed = time.monotonic() - start
    conn.close()
    listener.close()
    os.waitpid(child, 0)
    if total != os.path.getsize(source):
        sys.exit(f"loopback: got {total} bytes")
    print(f"{elapsed:.4f}")


if __name__ == "__main__":
    main()
