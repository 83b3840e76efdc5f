#!/usr/bin/env python3
"""An internet-like link in front of a local server: a TCP proxy on 127.0.0.1 that holds
every byte DELAY seconds in each direction and paces each connection's download (server to
client) at RATE bytes per second. The kernel here has no netem, so this stands in for it.

    linkproxy.py UPSTREAM_PORT [--delay 0.020] [--rate 4194304] [--port-file FILE]

Prints the port it listens on (and writes it to --port-file) once it accepts connections.
Connection set-up itself is not delayed; only data is.
"""
import argparse
import asyncio
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests/support"))
import loopback_server  # noqa: E402

CHUNK = 16384  # pacing granularity: 4 ms at 4 MiB/s


async def pump(reader, writer, delay, rate):
    """Copies reader to writer; each chunk leaves `delay` after it arrived and, with a rate,
    no earlier than the link is free again. Buffering is bounded by a queue."""
    queue = asyncio.Queue(maxsize=512)

    async def receive():
        try:
            while True:
                data = await reader.read(CHUNK)
                await queue.put((time.monotonic(), data))
                if not data:
                    return
        except (ConnectionError, OSError):
            await queue.put((time.monotonic(), b""))

    task = asyncio.ensure_future(receive())
    link_free = 0.0
    try:
        while True:
            arrived, data = await queue.get()
            due = arrived + delay
            if rate:
                due = max(due, link_free)
                link_free = due + len(data) / rate
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                break
            writer.write(data)
            await writer.drain()
        if writer.can_write_eof():
            writer.write_eof()
    except (ConnectionError, OSError):
        pass
    finally:
        task.cancel()


async def handle(client_reader, client_writer, args):
    try:
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", args.upstream)
    except OSError:
        client_writer.close()
        return
    for w in (client_writer, up_writer):
        sock = w.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    await asyncio.gather(
        pump(client_reader, up_writer, args.delay, 0),
        pump(up_reader, client_writer, args.delay, args.rate),
    )
    for w in (client_writer, up_writer):
        try:
            w.close()
        except OSError:
            pass


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("upstream", type=int)
    p.add_argument("--delay", type=float, default=0.020)
    p.add_argument("--rate", type=float, default=4 * 1024 * 1024)
    p.add_argument("--port-file")
    args = p.parse_args()
    await loopback_server.serve(lambda r, w: handle(r, w, args), args.port_file, announce=True)


if __name__ == "__main__":
    loopback_server.run(main)
