"""Serving for the test and benchmark scripts: on 127.0.0.1, on a port the system picks, told
through a file that appears whole (a reader never sees half a number)."""
import asyncio
import os
import sys


async def serve(handler, port_file=None, announce=False):
    """Accepts connections with handler(reader, writer) until cancelled; writes the port to
    port_file and, with announce, prints it once connections are accepted."""
    server = await asyncio.start_server(handler, "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    if port_file:
        with open(port_file + ".tmp", "w") as f:
            f.write(f"{port}\n")
        os.replace(port_file + ".tmp", port_file)
    if announce:
        print(port, flush=True)
    async with server:
        await server.serve_forever()


def run(main):
    """Runs the coroutine function main; Ctrl+C ends the process quietly."""
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
