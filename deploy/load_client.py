#!/usr/bin/env python3
"""Used by the deploy tests' figures: sends COUNT uploads of one body, PARALLEL
at once, each sender on one kept-open HTTPS connection, and prints the seconds
all took. A client process per upload (curl) spends more on its own start and
TLS handshake than a small upload costs the server, and on a loaded machine that
is what would be measured.

  load_client.py URL ADDRESS CAFILE BODY COUNT PARALLEL NAME-PREFIX

The connections go to ADDRESS; the certificate's chain is checked against
CAFILE (the host name is the URL's, which the test's balancer has no DNS for).

Each upload goes to relativePath "load", filename NAME-PREFIX-<n>; any status
but 200 fails the run (exit 1, with the statuses seen).
"""
import collections
import http.client
import ssl
import sys
import threading
import time
import urllib.parse

url, address, cafile, body_path, count, parallel, prefix = sys.argv[1:8]
count, parallel = int(count), int(parallel)
target = urllib.parse.urlsplit(url)
with open(body_path, "rb") as f:
    content = f.read()
boundary = "loadclientboundary7MA4YWxkTrZu0gW"


def form(n):
    fields = [("relativePath", "load"), ("filename", f"{prefix}-{n}")]
    out = b"".join(
        f'--{boundary}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n'.encode()
        for k, v in fields)
    out += (f'--{boundary}\r\nContent-Disposition: form-data; name="uploadfile"; '
            f'filename="{prefix}-{n}"\r\nContent-Type: application/octet-stream\r\n\r\n').encode()
    return out + content + f"\r\n--{boundary}--\r\n".encode()


bodies = [form(n) for n in range(count)]
context = ssl.create_default_context(cafile=cafile)
context.check_hostname = False
lock = threading.Lock()
taken = [0]
statuses = collections.Counter()


def sender():
    conn = http.client.HTTPSConnection(address, target.port, context=context, timeout=300)
    while True:
        with lock:
            n, taken[0] = taken[0], taken[0] + 1
        if n >= count:
            break
        try:
            conn.request("POST", target.path, body=bodies[n], headers={
                "Content-Type": f"multipart/form-data; boundary={boundary}"})
            reply = conn.getresponse()
            reply.read()
            status = reply.status
        except (OSError, http.client.HTTPException) as e:
            status = type(e).__name__
            conn.close()
            conn = http.client.HTTPSConnection(address, target.port, context=context, timeout=300)
        with lock:
            statuses[status] += 1
    conn.close()


start = time.monotonic()
senders = [threading.Thread(target=sender) for _ in range(parallel)]
for s in senders:
    s.start()
for s in senders:
    s.join()
elapsed = time.monotonic() - start
if statuses != collections.Counter({200: count}):
    print(f"statuses: {dict(statuses)}", file=sys.stderr)
    sys.exit(1)
print(f"{elapsed:.4f}")
