#!/usr/bin/env python3
"""HTTP/1.1 server on 127.0.0.1 for the soak: serves one file at /file.bin (HEAD, ranged
GET, keep-alive) and spoils a share of the answers on purpose.

    faultserver.py FILE --port-file F [--seed N] [--rate BYTES_PER_S] [fault shares...]

Faults of a ranged GET, each drawn with its own share (--drop 0.03 and so on):
  drop      headers and part of the body, then the connection closes (half of them reset)
  stall     part of the body, a pause of up to --stall-secs, then the rest
  whole     200 with the whole file, as a server that ignores Range
  badrange  206 whose Content-Range names other bytes than asked (shifted start, shorter
            end with a matching body, or a wrong total)
  short     206 with the asked Content-Range but a shorter Content-Length and body
--head-drop closes a share of the HEAD requests without an answer.

GET /_stats answers a JSON object with the counters (requests, faults by kind and the body
bytes sent, which counts what left through the socket); GET /_set?name=value&... changes
shares and the rate while the server runs. Listens on 127.0.0.1 only.
"""
import argparse
import asyncio
import email.utils
import json
import os
import random
import socket
import struct
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../support"))
import loopback_server  # noqa: E402

SLICE = 65536
FAULTS = ("drop", "stall", "whole", "badrange", "short")


class Server:
    def __init__(self, args):
        with open(args.file, "rb") as f:
            self.data = f.read()
        self.size = len(self.data)
        self.mtime = email.utils.formatdate(os.path.getmtime(args.file), usegmt=True)
        self.rng = random.Random(args.seed)
        self.cfg = {k: getattr(args, k.replace("-", "_")) for k in FAULTS}
        self.cfg["head_drop"] = args.head_drop
        self.cfg["rate"] = args.rate
        self.cfg["stall_secs"] = args.stall_secs
        self.stats = {"requests": 0, "heads": 0, "gets": 0, "body_bytes": 0, "connections": 0}
        for k in FAULTS + ("head_drop",):
            self.stats[k] = 0

    def pick_fault(self):
        x = self.rng.random()
        for k in FAULTS:
            x -= self.cfg[k]
            if x < 0:
                return k
        return None

    async def send_body(self, writer, start, end, pace=True):
        """Writes data[start:end] in slices, paced at the configured rate per connection.
        Counts each slice once the socket has taken it (to within the write buffer)."""
        view = memoryview(self.data)
        t0 = time.monotonic()
        sent = 0
        pos = start
        while pos < end:
            n = min(SLICE, end - pos)
            writer.write(view[pos:pos + n])
            await writer.drain()
            self.stats["body_bytes"] += n
            pos += n
            sent += n
            rate = self.cfg["rate"]
            if pace and rate:
                ahead = t0 + sent / rate - time.monotonic()
                if ahead > 0:
                    await asyncio.sleep(ahead)  # the rate's pacing

    def head(self, status, length, extra=""):
        return (f"HTTP/1.1 {status}\r\nContent-Length: {length}\r\nLast-Modified: {self.mtime}\r\n"
                f"Accept-Ranges: bytes\r\n{extra}\r\n").encode()

    async def answer_get(self, writer, rng_header):
        self.stats["gets"] += 1
        start, end = 0, self.size  # half-open
        ranged = False
        if rng_header:
            try:
                unit, spec = rng_header.split("=", 1)
                a, b = spec.strip().split("-", 1)
                start = int(a)
                end = int(b) + 1 if b.strip() else self.size
                ranged = unit.strip().lower() == "bytes"
            except ValueError:
                ranged = False
        if ranged and (start >= self.size or end <= start):
            writer.write(self.head("416 Range Not Satisfiable", 0,
                                   f"Content-Range: bytes */{self.size}\r\n"))
            return True
        end = min(end, self.size)
        if not ranged:
            writer.write(self.head("200 OK", self.size))
            await self.send_body(writer, 0, self.size)
            return True
        fault = self.pick_fault()
        if fault:
            self.stats[fault] += 1
        length = end - start
        cr = f"Content-Range: bytes {start}-{end - 1}/{self.size}\r\n"
        if fault == "whole":
            writer.write(self.head("200 OK", self.size))
            await self.send_body(writer, 0, self.size)
            return True
        if fault == "badrange":
            kind = self.rng.randrange(3)
            if kind == 0 and end + 16384 <= self.size:  # a well-formed answer for other bytes
                s, e = start + 16384, end + 16384
            elif kind == 1 and length > 16384:  # fewer bytes, honestly labelled
                s, e = start, end - 16384
            else:  # the right bytes with a wrong total
                writer.write(self.head("206 Partial Content", length,
                                       f"Content-Range: bytes {start}-{end - 1}/{self.size + 1}\r\n"))
                await self.send_body(writer, start, end)
                return True
            writer.write(self.head("206 Partial Content", e - s,
                                   f"Content-Range: bytes {s}-{e - 1}/{self.size}\r\n"))
            await self.send_body(writer, s, e)
            return True
        if fault == "short":
            cut = self.rng.randrange(1, length) if length > 1 else 0
            writer.write(self.head("206 Partial Content", cut, cr))
            await self.send_body(writer, start, start + cut)
            return True
        writer.write(self.head("206 Partial Content", length, cr))
        if fault == "drop":
            cut = self.rng.randrange(0, length)
            await self.send_body(writer, start, start + cut)
            if self.rng.random() < 0.5:
                sock = writer.get_extra_info("socket")
                if sock is not None:  # a reset rather than an orderly close
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return False
        if fault == "stall":
            cut = self.rng.randrange(0, length)
            await self.send_body(writer, start, start + cut)
            await asyncio.sleep(self.rng.uniform(0.5, self.cfg["stall_secs"]))  # the stall itself
            await self.send_body(writer, start + cut, end)
            return True
        await self.send_body(writer, start, end)
        return True

    def control(self, writer, target):
        url = urllib.parse.urlsplit(target)
        if url.path == "/_set":
            for k, v in urllib.parse.parse_qsl(url.query):
                if k in self.cfg:
                    self.cfg[k] = float(v)
        body = json.dumps({"stats": self.stats, "config": self.cfg}).encode()
        writer.write(self.head("200 OK", len(body)) + body)

    async def connection(self, reader, writer):
        self.stats["connections"] += 1
        sock = writer.get_extra_info("socket")
        if sock is not None:  # keeps what a refused answer pushes out bounded
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 262144)
        try:
            while True:
                try:
                    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 120)
                except (asyncio.IncompleteReadError, asyncio.LimitOverrunError,
                        asyncio.TimeoutError):
                    return
                lines = head.decode("latin-1").split("\r\n")
                parts = lines[0].split(" ")
                if len(parts) != 3:
                    return
                method, target, _ = parts
                headers = {}
                for line in lines[1:]:
                    if ":" in line:
                        k, v = line.split(":", 1)
                        headers[k.strip().lower()] = v.strip()
                self.stats["requests"] += 1
                keep = headers.get("connection", "").lower() != "close"
                if target.startswith("/_"):
                    self.control(writer, target)
                elif urllib.parse.urlsplit(target).path != "/file.bin":
                    writer.write(self.head("404 Not Found", 0))
                elif method == "HEAD":
                    self.stats["heads"] += 1
                    if self.rng.random() < self.cfg["head_drop"]:
                        self.stats["head_drop"] += 1
                        return
                    writer.write(self.head("200 OK", self.size))
                elif method == "GET":
                    keep = await self.answer_get(writer, headers.get("range")) and keep
                else:
                    writer.write(self.head("405 Method Not Allowed", 0))
                await writer.drain()
                if not keep:
                    return
        except (ConnectionError, OSError):
            pass
        finally:
            try:
                writer.close()
            except OSError:
                pass


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("file")
    p.add_argument("--port-file", required=True)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--rate", type=float, default=0, help="bytes per second per connection")
    for k in FAULTS:
        p.add_argument("--" + k, type=float, default=0)
    p.add_argument("--head-drop", type=float, default=0)
    p.add_argument("--stall-secs", type=float, default=2)
    args = p.parse_args()
    srv = Server(args)
    await loopback_server.serve(srv.connection, args.port_file)


if __name__ == "__main__":
    loopback_server.run(main)
