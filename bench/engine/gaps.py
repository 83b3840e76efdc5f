#!/usr/bin/env python3
"""Where the time of each ranged GET goes, from `strace -f -tt -e trace=sendmsg,sendto,
recvmsg,recvfrom` of a download: per download thread, from sending the GET to its first received
byte (the round trip), from the first to the last received byte (the body), and from the last
byte to the next GET on the same connection (the client's own turnaround: writing the
section back, asking for the next, opening the request).

    gaps.py STRACE_OUTPUT
"""
import collections
import re
import statistics
import sys

LINE = re.compile(r"^(\d+)\s+(\d+):(\d+):(\d+\.\d+) (\w+)\((\d+),")
RESULT = re.compile(r"= (\d+)$")


def main():
    # Keyed by thread: each download thread holds one connection, and Wine may hand the same
    # socket to a call under another Unix fd.
    events = collections.defaultdict(list)  # thread -> [(time, "get" | "data")]
    with open(sys.argv[1]) as f:
        lines = f.readlines()
    sockets = set()  # fds that carried a GET; the wineserver's own socket passes fds instead
    for line in lines:
        m = LINE.match(line)
        if m and m.group(5) in ("sendmsg", "sendto") and "GET " in line:
            sockets.add(m.group(6))
    for line in lines:
        m = LINE.match(line)
        if not m or "cmsg_" in line:
            continue
        tid, h, mi, s, call, fd = m.groups()
        t = int(h) * 3600 + int(mi) * 60 + float(s)
        key = tid
        if call in ("sendmsg", "sendto") and "GET " in line:
            events[key].append((t, "get"))
        elif call in ("recvmsg", "recvfrom") and key in events and fd in sockets:
            r = RESULT.search(line.strip())
            if r and int(r.group(1)) > 0:
                events[key].append((t, "data"))
    first, body, turn = [], [], []
    for ev in events.values():
        gets = [i for i, (_, k) in enumerate(ev) if k == "get"]
        for a, b in zip(gets, gets[1:] + [len(ev)]):
            data = [t for t, k in ev[a:b] if k == "data"]
            if not data:
                continue
            first.append(data[0] - ev[a][0])
            body.append(data[-1] - data[0])
            if b < len(ev):
                turn.append(ev[b][0] - data[-1])

    def ms(xs):
        return f"{statistics.median(xs) * 1000:6.1f}" if xs else "     -"

    print(f"{len(first)} GETs, medians in ms: GET to first byte {ms(first)}, body {ms(body)},"
          f" last byte to next GET {ms(turn)}")


if __name__ == "__main__":
    main()
