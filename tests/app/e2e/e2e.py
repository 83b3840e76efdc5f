#!/usr/bin/env python3
"""End-to-end cases of OrvoSetup.exe: the real program in a real window.

Each case gets its own folder, its own Xvfb display (so a click of one case never lands on
the window of another running at the same time), its own nginx on 127.0.0.1 and a stamped
copy of the program. Keys are routed by the wineserver to the foreground window of its one
desktop, whatever the display, so the cases that type also get a wineserver of their own. The cases assert on what the program leaves behind (files, the
stand-in installer's record, nginx's access log) and on whether its window is still up; the
window's text is drawn, so it is never read.

  e2e.py --case NAME --program OrvoSetup.exe --installers DIR --source-dir ROOT --work DIR
"""

import argparse
import hashlib
import http.server
import os
import re
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from xml.sax.saxutils import escape as xml_escape

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import testtime  # noqa: E402
from testtime import scaled  # noqa: E402

STAMP_OFFSET = 0xF8000
WINDOW_TITLE = "ZYN"
WINDOW_SIZE = (391, 170)
CANCEL_AT = (195, 144)  # centre of the 90 x 30 button at y 129
PLAIN_SPOT = (20, 140)  # below the title band, beside the button: a click there only activates
INSTALLER_NAME = "OrvoInstall_ZYN_e2e.exe"
FIELDS = {
    "trans_id": "0123456789abcdef0123456789abcd",
    "offer_id": "78",
    "vendor_id": "1056",
    "region": "en",
    "game_abbr": "zyn",
}
ARG_ORDER = ("trans_id", "offer_id", "vendor_id", "region", "game_abbr")
SLOW_RATE = "96k"  # per connection: a section of 512 KiB takes some five seconds
TEXT_CORRUPTED = "File corrupted! Please re-download installer."
TEXT_INTERNAL = "Internal error, please try again."
TEXT_INIT_FAILED = "Initialization failed! Please close the dialog and try again."
TEXT_ANOTHER_COPY = ("Another instance of Orvo setup is already running. Please wait till it's "
                     "finished and then try again.")
STATUS_PATH = "nginx-status"  # nginx's connection count (tools/nginx-env.sh), not logged
STAMP_MAX_TAG_OPENERS = 256  # kStampMaxTagOpeners: more '<' in a block and it is refused

# Bounds of every wait, in seconds: they catch hangs, not slowness, and each is scaled where
# it is used (ORVO_TEST_TIME_SCALE).
WINDOW_WAIT = 60
EXIT_WAIT = 60
DOWNLOAD_WAIT = 120
RECORD_WAIT = 60
TEXT_WAIT = 60
START_WAIT = 30  # Xvfb, nginx
STOP_WAIT = 20
TOOL_WAIT = 60  # one helper program's run


class CaseFailure(Exception):
    pass


class CaseSkipped(Exception):
    pass


SKIP_CODE = 77


def check(condition, message):
    if not condition:
        raise CaseFailure(message)


def log(message):
    print("[e2e %s] %s" % (time.strftime("%H:%M:%S"), message), flush=True)


def wait_for(predicate, timeout, what, interval=0.1):
    value = testtime.wait_for(predicate, timeout, interval)
    if not value:
        raise CaseFailure("timed out after %.0f s waiting for %s" % (scaled(timeout), what))
    return value


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


# ---------------------------------------------------------------------------------------
# The stamped block.


def block_xml(link, fields):
    """The block's XML as the stamping tool writes it: no declaration, no white space."""
    xml = "<data><link>%s</link>" % xml_escape(link)
    if fields is not None:
        xml += "<registered_from>"
        for name in ("trans_id", "offer_id", "vendor_id", "region", "game_abbr"):
            if name in fields:
                xml += "<%s>%s</%s>" % (name, xml_escape(fields[name]), name)
        xml += "</registered_from>"
    return (xml + "</data>").encode("latin-1")


def write_raw_block(program, target, payload):
    """A copy of the program with payload written at the block's offset, for blocks the
    stamping tool rightly refuses to write (bad lengths, wrong root, refused fields)."""
    data = open(program, "rb").read()
    check(len(data) <= STAMP_OFFSET, "the program ends after the block's offset")
    data += b"\0" * (STAMP_OFFSET - len(data)) + payload
    with open(target, "wb") as f:
        f.write(data)


def stamp_with_tool(source_dir, program, target, link, fields):
    """The project's own stamping tool, as a release would use it."""
    tool = os.path.join(source_dir, "tools", "stamp-config.py")
    command = [sys.executable, tool, "--input", program, "--output", target, "--link", link]
    for name, value in fields.items():
        command += ["--" + name.replace("_", "-"), value]
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            timeout=scaled(TOOL_WAIT))
    check(result.returncode == 0,
          "stamp-config.py failed: %s" % result.stdout.decode(errors="replace"))


# ---------------------------------------------------------------------------------------
# Fixtures: display, nginx, a fault server, the program.


class Display:
    """A private Xvfb; the server picks a free display number itself."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "800x600x24",
             "-nolisten", "tcp"],
            pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        os.close(write_end)
        text = b""
        deadline = time.monotonic() + scaled(START_WAIT)
        while not text.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([read_end], [], [], 0.5)
            if ready:
                chunk = os.read(read_end, 64)
                if not chunk:
                    break
                text += chunk
        os.close(read_end)
        if not text.strip().isdigit():
            self.stop()
            raise CaseFailure("Xvfb did not start")
        self.name = ":" + text.strip().decode()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=scaled(STOP_WAIT))
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=scaled(STOP_WAIT))


class Nginx:
    """The project's private nginx (tools/nginx-env.sh) serving DIR/www. Every request is
    paced while the flag file DIR/slow exists, so one server can serve a slow first run and
    a fast second one under the same link."""

    def __init__(self, source_dir, folder, extra=""):
        self.folder = folder
        self.flag = os.path.join(folder, "slow")
        os.makedirs(os.path.join(folder, "www"), exist_ok=True)
        config = ('location / { if (-f %s) { set $limit_rate %s; } } %s'
                  % (self.flag, rate_bytes(SLOW_RATE), extra))
        script = ('source "$1"; nginx_start "$2" "$3" || exit 1; echo "port=$NGINX_PORT"; '
                  'read -r _; nginx_stop')
        self.proc = subprocess.Popen(
            ["bash", "-c", script, "nginx", os.path.join(source_dir, "tools", "nginx-env.sh"),
             folder, config],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        line = b""
        deadline = time.monotonic() + scaled(START_WAIT)
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], 0.5)
            if ready:
                line = self.proc.stdout.readline()
                if line.startswith(b"port=") or not line:
                    break
        if not line.startswith(b"port="):
            self.stop()
            raise CaseFailure("nginx did not start: %r" % line)
        self.port = int(line[5:].strip())
        self.access_log = os.path.join(folder, "logs", "access.log")

    def url(self, path):
        return "http://127.0.0.1:%d/%s" % (self.port, path)

    def publish(self, source, path):
        target = os.path.join(self.folder, "www", path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(source, target)
        os.chmod(target, 0o644)

    def set_slow(self, slow):
        if slow:
            open(self.flag, "w").close()
        elif os.path.exists(self.flag):
            os.remove(self.flag)

    def requests(self):
        """(method, status, body bytes) of every request answered so far."""
        found = []
        if not os.path.exists(self.access_log):
            return found
        for line in open(self.access_log, encoding="latin-1"):
            m = re.search(r'"(\w+) [^"]*" (\d{3}) (\d+)', line)
            if m:
                found.append((m.group(1), int(m.group(2)), int(m.group(3))))
        return found

    def body_bytes(self, method="GET", since=0):
        return sum(size for verb, _, size in self.requests()[since:] if verb == method)

    def active_connections(self):
        """Connections open now, the one asking included."""
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(self.url(STATUS_PATH), timeout=scaled(STOP_WAIT)) as reply:
            m = re.search(rb"Active connections:\s*(\d+)", reply.read())
        return int(m.group(1)) if m else -1

    def settled(self):
        """Number of logged requests once every client's connection is closed: nginx logs a
        request before it lets its connection go, and one cut by the client only when it
        notices the close. For after the program has ended."""
        wait_for(lambda: self.active_connections() == 1, DOWNLOAD_WAIT,
                 "nginx to close the ended program's connections")
        return len(self.requests())

    def count(self, method, status=None):
        return sum(1 for verb, code, _ in self.requests()
                   if verb == method and (status is None or code == status))

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=scaled(STOP_WAIT))
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait(timeout=scaled(STOP_WAIT))


def rate_bytes(rate):
    return int(rate[:-1]) * 1024 if rate.endswith("k") else int(rate)


class FaultServer:
    """A tiny HTTP server for answers nginx cannot give: a HEAD whose size no disk holds.
    serve(path) turns it into a plain ranged server of that file, under the same link."""

    def __init__(self, size):
        fault = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_HEAD(self):
                fault.heads += 1
                self.send_response(200)
                self.send_header("Content-Length", str(fault.size()))
                self.send_header("Accept-Ranges", "bytes")
                self.send_header("Last-Modified", "Mon, 02 Jun 2025 12:00:00 GMT")
                self.end_headers()

            def do_GET(self):
                fault.gets += 1
                m = re.fullmatch(r"bytes=(\d+)-(\d+)", self.headers.get("Range", ""))
                if (fault.body is None or fault.failing_gets or not m or
                        int(m.group(1)) > int(m.group(2))):
                    self.send_response(503)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                first = int(m.group(1))
                last = min(int(m.group(2)), len(fault.body) - 1)
                part = fault.body[first:last + 1]
                fault.body_bytes += len(part)
                self.send_response(206)
                self.send_header("Content-Length", str(len(part)))
                self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last,
                                                                     len(fault.body)))
                self.end_headers()
                self.wfile.write(part)

            def log_message(self, *args):
                pass

        self.fake_size = size
        self.body = None
        self.failing_gets = False  # every GET answers 503 while set
        self.heads = 0
        self.gets = 0
        self.body_bytes = 0
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def size(self):
        return self.fake_size if self.body is None else len(self.body)

    def serve(self, path):
        self.body = open(path, "rb").read()

    def url(self, path):
        return "http://127.0.0.1:%d/%s" % (self.port, path)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class SilentServer:
    """Accepts connections and never answers: a stalled server."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(50)
        self.port = self.sock.getsockname()[1]
        self.accepted = []
        self.thread = threading.Thread(target=self.accept, daemon=True)
        self.thread.start()

    def accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted.append(conn)

    def url(self, path):
        return "http://127.0.0.1:%d/%s" % (self.port, path)

    def stop(self):
        self.sock.close()
        for conn in self.accepted:
            conn.close()


def closed_port():
    """A loopback port that nobody listens on (bound once, then given back)."""
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


DRAW_TEXT_TRACE = re.compile(
    r'trace:text:DrawTextExW L"((?:[^"\\]|\\.)*)", -?\d+, \[[^\]]*\] ([0-9a-f]+)')
DT_CALCRECT = 0x400


class Program:
    """One run of a copy of the program under Wine on the case's display."""

    def __init__(self, case, exe, trace_text=False):
        self.case = case
        self.exe = exe
        self.window = None
        self.window_pid = None
        self.output = os.path.join(case.folder, "wine-%d.log" % len(case.programs))
        env = case.env
        if trace_text:
            # Wine's DrawTextExW trace: what the window drew, as the text it was given.
            env = dict(env, WINEDEBUG="-all,trace+text")
        out = open(self.output, "wb")
        self.proc = subprocess.Popen(["wine", exe], cwd=os.path.dirname(exe), env=env,
                                     stdin=subprocess.DEVNULL, stdout=out,
                                     stderr=subprocess.STDOUT)
        out.close()
        case.programs.append(self)

    def xdotool(self, *args, timeout=30):
        return subprocess.run(["xdotool"] + list(args), env=self.case.env,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              timeout=scaled(timeout))

    def windows(self):
        found = self.xdotool("search", "--name", "^%s$" % WINDOW_TITLE)
        return [int(w) for w in found.stdout.split()] if found.returncode == 0 else []

    def wait_window(self, exclude=()):
        def find():
            check(self.proc.poll() is None or self.windows(),
                  "the program ended before its window showed (exit %s)" % self.proc.poll())
            fresh = [w for w in self.windows() if w not in exclude]
            return fresh[0] if fresh else None

        self.window = wait_for(find, WINDOW_WAIT, "the window titled %s" % WINDOW_TITLE, 0.2)
        pid = self.xdotool("getwindowpid", str(self.window))
        if pid.returncode == 0 and pid.stdout.strip().isdigit():
            self.window_pid = int(pid.stdout.strip())
        # Wine takes the window's focus only once it has settled; keys sent earlier are lost.
        # Nothing outside shows when (X reports no focus without a window manager): a pause.
        time.sleep(scaled(1.0))
        return self.window

    def window_up(self):
        return self.window is not None and self.window in self.windows()

    def position(self):
        found = self.xdotool("getwindowgeometry", "--shell", str(self.window))
        values = dict(line.split("=", 1) for line in found.stdout.decode().split() if "=" in line)
        return int(values.get("X", -1)), int(values.get("Y", -1))

    def geometry(self):
        found = self.xdotool("getwindowgeometry", "--shell", str(self.window))
        values = dict(line.split("=", 1) for line in found.stdout.decode().split() if "=" in line)
        return int(values.get("WIDTH", 0)), int(values.get("HEIGHT", 0))

    def click_cancel(self):
        self.xdotool("mousemove", "--window", str(self.window), str(CANCEL_AT[0]),
                     str(CANCEL_AT[1]))
        time.sleep(scaled(0.2))  # the button sees the pointer come in before the press
        self.xdotool("click", "1")

    def key(self, name):
        # Without a window manager Wine makes the window active only on a click, as a user
        # would have done before pressing a key; setting the X focus alone is not enough.
        self.xdotool("mousemove", "--window", str(self.window), str(PLAIN_SPOT[0]),
                     str(PLAIN_SPOT[1]))
        self.xdotool("click", "1")
        time.sleep(scaled(0.5))  # the activation, which nothing outside shows
        self.xdotool("key", name)

    def drawn_texts(self):
        """The texts drawn so far (measuring calls left out); needs trace_text."""
        with open(self.output, "rb") as f:
            trace = f.read().decode("latin-1")
        return [text for text, flags in DRAW_TEXT_TRACE.findall(trace)
                if not int(flags, 16) & DT_CALCRECT]

    def screenshot(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run(["import", "-window", str(self.window), path], env=self.case.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=scaled(TOOL_WAIT))
        return os.path.exists(path)

    def wait_exit(self, timeout=EXIT_WAIT):
        timeout = scaled(timeout)
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise CaseFailure("the program did not end within %d s" % timeout)

    def running(self):
        return self.proc.poll() is None

    def kill(self):
        for pid in (self.window_pid, self.proc.pid):
            if pid:
                try:
                    os.kill(pid, 9)
                except OSError:
                    pass
        try:
            self.proc.wait(timeout=scaled(STOP_WAIT))
        except subprocess.TimeoutExpired:
            pass


class Case:
    def __init__(self, args, name, own_wine=False):
        self.args = args
        self.name = name
        self.folder = os.path.join(args.work, name)
        shutil.rmtree(self.folder, ignore_errors=True)
        os.makedirs(self.folder)
        os.chmod(self.folder, 0o755)
        self.programs = []
        self.servers = []
        self.display = Display()
        self.env = dict(os.environ)
        self.env["DISPLAY"] = self.display.name
        self.env.setdefault("WINEPREFIX", os.path.join(args.build, "wineprefix"))
        self.own_wine = own_wine
        if own_wine:
            # Keys go to the foreground window of the wineserver's one desktop, whichever
            # display it is on; a case that types gets a wineserver of its own.
            prefix = os.path.join(self.folder, "wineprefix")
            # Other tests make and remove their folders in the shared prefix's Temp meanwhile:
            # that folder is copied empty.
            shutil.copytree(self.env["WINEPREFIX"], prefix, symlinks=True,
                            ignore=lambda folder, names: names if os.path.basename(folder) == "Temp"
                            else [])
            self.env["WINEPREFIX"] = prefix
        self.env.setdefault("WINEDEBUG", "-all")
        self.env.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")
        for proxy in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                      "ALL_PROXY", "no_proxy", "NO_PROXY"):
            self.env.pop(proxy, None)
        if own_wine:
            subprocess.run(["wineserver", "-p"], env=self.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=scaled(TOOL_WAIT))

    def installer(self, kind="signed"):
        return os.path.join(self.args.installers, kind + ".exe")

    def nginx(self, installer="signed", extra=""):
        # nginx's workers do not run as root: its files live where any user can reach them,
        # whatever the folder of the build.
        folder = tempfile.mkdtemp(prefix="orvo-e2e-nginx-")
        os.chmod(folder, 0o755)
        server = Nginx(self.args.source_dir, folder, extra)
        self.servers.append(server)
        server.publish(self.installer(installer), "clients/" + INSTALLER_NAME)
        return server

    def fault_server(self, size):
        server = FaultServer(size)
        self.servers.append(server)
        return server

    def app_folder(self, name="app"):
        folder = os.path.join(self.folder, name)
        os.makedirs(folder, exist_ok=True)
        return folder

    def stamped(self, folder, link, fields=FIELDS):
        target = os.path.join(folder, "OrvoSetup.exe")
        stamp_with_tool(self.args.source_dir, self.args.program, target, link, fields)
        return target

    def raw_stamped(self, folder, payload):
        target = os.path.join(folder, "OrvoSetup.exe")
        write_raw_block(self.args.program, target, payload)
        return target

    def run(self, exe, trace_text=False):
        return Program(self, exe, trace_text)

    def close(self):
        for program in self.programs:
            if program.running():
                program.kill()
        for server in self.servers:
            server.stop()
            if isinstance(server, Nginx):
                # Its log stays with the case; the rest goes.
                if os.path.exists(server.access_log):
                    shutil.copyfile(server.access_log, os.path.join(self.folder, "access.log"))
                shutil.rmtree(server.folder, ignore_errors=True)
        if self.own_wine:
            subprocess.run(["wineserver", "-k"], env=self.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=scaled(TOOL_WAIT))
            subprocess.run(["wineserver", "-w"], env=self.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=scaled(TOOL_WAIT))
            shutil.rmtree(os.path.join(self.folder, "wineprefix"), ignore_errors=True)
        self.display.stop()


# ---------------------------------------------------------------------------------------
# What the cases check.


def read_record(folder, name=INSTALLER_NAME):
    path = os.path.join(folder, name + ".record")
    if not os.path.exists(path):
        return None
    record = {}
    for line in open(path, encoding="utf-8"):
        key, _, value = line.rstrip("\n").partition("=")
        record[key] = re.sub(r"\\(.)", lambda m: {"r": "\r", "n": "\n"}.get(m.group(1),
                                                                          m.group(1)), value)
    return record if record.get("end") == "1" else None


def wait_record(folder, name=INSTALLER_NAME):
    return wait_for(lambda: read_record(folder, name), RECORD_WAIT, "the installer's record")


def record_args(record):
    return [record["arg%d" % i] for i in range(1, int(record["argc"]))]


def expect_launched(folder, fields=FIELDS, installer_hash=None):
    """The installer ran from the program's folder with exactly the tracking fields."""
    record = wait_record(folder)
    expected_args = [fields[name] for name in ARG_ORDER]
    if not fields.get("game_abbr"):
        expected_args = expected_args[:4]
    check(record_args(record) == expected_args,
          "installer arguments %r, expected %r" % (record_args(record), expected_args))
    params = " ".join(fields[name] for name in ARG_ORDER)
    check(record["cmdline"].rstrip().endswith(params.rstrip()),
          "installer command line %r does not end in %r" % (record["cmdline"], params))
    exe = record["exe"].replace("\\", "/").lower()
    check(exe.endswith("/" + INSTALLER_NAME.lower()),
          "the installer that ran is %r" % record["exe"])
    check(record["mark"].endswith("ORIGINAL"), "a changed installer ran: %r" % record["mark"])
    data = os.path.join(folder, INSTALLER_NAME)
    check(os.path.exists(data), "the installer was not kept")
    check(not os.path.exists(data + ".idx"), "the index was left after the launch")
    if installer_hash:
        check(sha256(data) == installer_hash, "the saved installer differs from the served one")
    return record


def expect_not_launched(folder):
    """For after the window has shown why it did not launch (or has ended): a launch would
    have come before that."""
    check(not os.path.exists(os.path.join(folder, INSTALLER_NAME + ".record")),
          "the installer was started")


def wait_text(program, text):
    """Until the window has drawn text (the program runs with trace_text)."""
    wait_for(lambda: text in program.drawn_texts(), TEXT_WAIT, "the text %r" % text)


def log_folder_has_content(folder):
    logs = os.path.join(folder, "Log")
    return os.path.isdir(logs) and any(os.scandir(logs))


def log_text(folder):
    logs = os.path.join(folder, "Log")
    if not os.path.isdir(logs):
        return ""
    return "".join(open(entry.path, encoding="latin-1").read() for entry in os.scandir(logs)
                   if entry.is_file())


def wait_first_section(server):
    """A ranged GET answered in full: at least one section is in the store."""
    wait_for(lambda: server.count("GET", 206) >= 1, DOWNLOAD_WAIT, "a finished section")


# ---------------------------------------------------------------------------------------
# The cases.


def case_download_and_launch(case):
    server = case.nginx()
    server.set_slow(True)
    folder = case.app_folder()
    program = case.run(case.stamped(folder, server.url("clients/" + INSTALLER_NAME)))
    program.wait_window()
    check(program.geometry() == WINDOW_SIZE, "window size %r" % (program.geometry(),))
    wait_first_section(server)
    shot = os.path.join(case.args.artifacts, "e2e-download-window.png")
    check(program.screenshot(shot), "no screenshot of the window")
    log("screenshot kept: " + shot)
    server.set_slow(False)
    check(program.wait_exit(DOWNLOAD_WAIT) is not None, "the program is still running")
    check(not program.window_up(), "the window is still up after the launch")
    expect_launched(folder, installer_hash=sha256(case.installer()))


def case_launch_from_folder_with_spaces_and_non_ascii(case):
    """A downloads folder as users have them: spaces, brackets, letters beyond ASCII."""
    server = case.nginx()
    folder = case.app_folder("Téléchargements de Zoë (2) 下载")
    program = case.run(case.stamped(folder, server.url("clients/" + INSTALLER_NAME)))
    program.wait_exit(DOWNLOAD_WAIT)
    record = expect_launched(folder, installer_hash=sha256(case.installer()))
    check("下载" in record["exe"], "the installer ran from %r" % record["exe"])


def case_failing_ranges_are_retried_not_shown(case):
    """Ranged GETs that fail for a while are retried inside the library: the download
    completes and the installer starts, with no error on the way."""
    server = case.fault_server(0)
    server.serve(case.installer())
    server.failing_gets = True
    folder = case.app_folder()
    program = case.run(case.stamped(folder, server.url("clients/" + INSTALLER_NAME)))
    program.wait_window()
    wait_for(lambda: server.gets >= 2, DOWNLOAD_WAIT, "failing ranged GETs")
    # A GET after those failures: the library has taken them and goes on.
    failed = server.gets
    wait_for(lambda: server.gets > failed, DOWNLOAD_WAIT, "a GET retried after the failures")
    check(program.running() and program.window_up(), "the window closed on failing ranges")
    server.failing_gets = False
    program.wait_exit(DOWNLOAD_WAIT)
    expect_launched(folder, installer_hash=sha256(case.installer()))


def case_launch_empty_game_abbr(case):
    server = case.nginx()
    folder = case.app_folder()
    fields = dict(FIELDS, game_abbr="")
    program = case.run(case.stamped(folder, server.url("clients/" + INSTALLER_NAME), fields))
    program.wait_exit(DOWNLOAD_WAIT)
    expect_launched(folder, fields)


def case_launch_refused_fields(case):
    """Fields that would add arguments of their own count as missing: the installer
    starts without any."""
    server = case.nginx()
    folder = case.app_folder()
    fields = dict(FIELDS, vendor_id="1056 /S")
    link = server.url("clients/" + INSTALLER_NAME)
    xml = block_xml(link, fields)
    program = case.run(case.raw_stamped(folder, struct.pack("<i", len(xml)) + xml))
    program.wait_exit(DOWNLOAD_WAIT)
    record = wait_record(folder)
    check(record_args(record) == [], "arguments %r reached the installer" % record_args(record))


def cancel_and_resume(case, act):
    server = case.nginx()
    server.set_slow(True)
    folder = case.app_folder()
    exe = case.stamped(folder, server.url("clients/" + INSTALLER_NAME))
    size = os.path.getsize(case.installer())
    program = case.run(exe)
    program.wait_window()
    wait_first_section(server)
    act(program)
    program.wait_exit()
    data = os.path.join(folder, INSTALLER_NAME)
    check(read_record(folder) is None,
          "the window did not close on the cancel: the download completed and launched")
    check(os.path.exists(data), "Cancel removed the data file")
    check(os.path.exists(data + ".idx"), "Cancel removed the index")
    check(os.path.getsize(data) == size, "the data file is not at its full length")
    expect_not_launched(folder)
    first_requests = server.settled()
    check(server.body_bytes() < size, "the first run got the whole file before the cancel")

    server.set_slow(False)
    second_run = case.run(exe)
    second_run.wait_exit(DOWNLOAD_WAIT)
    expect_launched(folder, installer_hash=sha256(case.installer()))
    second = server.body_bytes(since=first_requests)
    check(second <= size - 512 * 1024,
          "the second run fetched %d of %d bytes: it did not resume" % (second, size))


def case_cancel_click_resumes(case):
    cancel_and_resume(case, lambda program: program.click_cancel())


def own_wine(case_function):
    case_function.own_wine = True
    return case_function


@own_wine
def case_cancel_escape_resumes(case):
    def escape(program):
        # Enter is no way out: the window stays.
        program.key("Return")
        # The key's handling shows nothing outside the window: a quiet while, scaled.
        time.sleep(scaled(1.5))
        check(program.window_up() and program.running(), "Enter closed the window")
        program.key("Escape")

    cancel_and_resume(case, escape)


@own_wine
def case_cancel_altf4_resumes(case):
    cancel_and_resume(case, lambda program: program.key("alt+F4"))


def cancel_after_error(case, wait_before_cancel):
    """A size the file system cannot hold fails the download after the index was created;
    Cancel then removes the index, so the next run starts afresh."""
    folder = case.app_folder()
    if file_system_takes(folder, TOO_LARGE):
        raise CaseSkipped("the file system holds a %d-byte file" % TOO_LARGE)
    server = case.fault_server(TOO_LARGE)
    exe = case.stamped(folder, server.url("clients/" + INSTALLER_NAME))
    program = case.run(exe)
    program.wait_window()
    index = os.path.join(folder, INSTALLER_NAME + ".idx")
    wait_for(lambda: server.heads >= 1 and os.path.exists(index), DOWNLOAD_WAIT,
             "the HEAD and the new index")
    # The store logs the failed pre-sizing just before the task reports it.
    wait_for(lambda: re.search(r"Set(EndOfFile|FilePointerEx) failed", log_text(folder)),
             TEXT_WAIT,
             "the failed pre-sizing in the log")
    time.sleep(wait_before_cancel)  # the scenario: a Cancel at once, or a while after the error
    check(program.window_up(), "the window closed on the error")
    program.click_cancel()
    program.wait_exit()
    check(not os.path.exists(index), "Cancel after the error left the index")
    expect_not_launched(folder)
    return server, exe


# Above ext4's largest file, within what the index can count (2^32 blocks of 16 KiB).
TOO_LARGE = 32 << 40


def file_system_takes(folder, size):
    probe = os.path.join(folder, "size-probe")
    try:
        with open(probe, "wb") as f:
            f.truncate(size)
        return True
    except OSError:
        return False
    finally:
        if os.path.exists(probe):
            os.remove(probe)


def case_cancel_after_error_at_once(case):
    cancel_after_error(case, 0.3)


def case_cancel_after_error_later(case):
    server, exe = cancel_after_error(case, 4.0)
    # Once the server is sound again, the next run fetches the whole file afresh.
    server.serve(case.installer())
    case.run(exe).wait_exit(DOWNLOAD_WAIT)
    expect_launched(os.path.dirname(exe), installer_hash=sha256(case.installer()))
    check(server.body_bytes == server.size(),
          "the next run fetched %d of %d bytes" % (server.body_bytes, server.size()))


def cancel_while_server_down(case, link):
    """Cancel while the file information is still being asked for ends the program
    (Wine cuts no blocked WinHTTP call, so a stalled server holds it up to its time-out),
    and leaves no files: none were created yet."""
    folder = case.app_folder()
    program = case.run(case.stamped(folder, link))
    program.wait_window()
    # The scenario: a Cancel while the program still tries (it has no event to show for that).
    time.sleep(scaled(3.0))
    check(program.running() and program.window_up(), "the window did not stay up")
    program.click_cancel()
    program.wait_exit(DOWNLOAD_WAIT)
    left = sorted(set(os.listdir(folder)) - {"Log"})
    check(left == ["OrvoSetup.exe"], "files left: %r" % left)


def case_cancel_while_server_unreachable(case):
    cancel_while_server_down(case, "http://127.0.0.1:%d/clients/%s" % (closed_port(),
                                                                        INSTALLER_NAME))


def case_cancel_while_server_silent(case):
    server = SilentServer()
    case.servers.append(server)
    cancel_while_server_down(case, server.url("clients/" + INSTALLER_NAME))
    check(server.accepted, "the program never connected")


def case_second_copy_same_folder(case):
    server = case.nginx()
    server.set_slow(True)
    folder = case.app_folder()
    exe = case.stamped(folder, server.url("clients/" + INSTALLER_NAME))
    first = case.run(exe)
    first_window = first.wait_window()
    data = os.path.join(folder, INSTALLER_NAME)
    # The first copy holds both files from here on; its download runs some ten seconds more.
    wait_for(lambda: os.path.exists(data + ".idx") and server.count("HEAD") >= 1,
             DOWNLOAD_WAIT, "the first copy's index")
    heads = server.count("HEAD")
    second = case.run(exe, trace_text=True)
    second.wait_window(exclude=[first_window])
    # Both windows open centred, one over the other: the second moves clear of the first,
    # so that its Cancel click cannot land on the first.
    second.xdotool("windowmove", str(second.window), "10", "10")
    wait_for(lambda: second.position() == (10, 10), WINDOW_WAIT, "the second window moved")
    wait_for(lambda: server.count("HEAD") > heads, DOWNLOAD_WAIT, "the second copy's HEAD")
    # The held files turn its task into an error, not a download; the window shows it.
    wait_text(second, TEXT_ANOTHER_COPY)
    check(second.window_up(), "the second copy closed by itself")
    check(re.search(r"_SetErrorStatus\(10\b", log_text(folder)),
          "the second copy's task did not fail with access denied (code 10)")
    second.click_cancel()
    second.wait_exit()
    check(os.path.exists(data + ".idx"), "the second copy's Cancel removed the first's index")
    check(first.running() and first.window_up(), "the first copy is gone")
    server.set_slow(False)
    first.wait_exit(DOWNLOAD_WAIT)
    expect_launched(folder, installer_hash=sha256(case.installer()))


@own_wine
def case_messages_from_elsewhere_are_ignored(case):
    """Another program sends the window its two messages with made-up values during the
    download: completions that did not happen and error texts at addresses of its own. The
    window takes them without harm, the download goes on and the installer starts. (Its own
    wineserver: the sender finds the window by its title.)"""
    server = case.nginx()
    server.set_slow(True)
    folder = case.app_folder()
    program = case.run(case.stamped(folder, server.url("clients/" + INSTALLER_NAME)))
    program.wait_window()
    data = os.path.join(folder, INSTALLER_NAME)
    wait_for(lambda: os.path.exists(data + ".idx"), DOWNLOAD_WAIT, "the download's index")
    sent = subprocess.run(["wine", case.args.message_sender, WINDOW_TITLE], env=case.env,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=scaled(TOOL_WAIT))
    output = sent.stdout.decode(errors="replace").strip()
    check(sent.returncode == 0, "the sender's messages (exit %d): %s" % (sent.returncode, output))
    log("sender: " + output)
    check(read_record(folder) is None, "the download was over before the messages came")
    server.set_slow(False)
    program.wait_exit(DOWNLOAD_WAIT)
    expect_launched(folder, installer_hash=sha256(case.installer()))


def not_started(case, kind):
    server = case.nginx(installer=kind)
    folder = case.app_folder()
    size = os.path.getsize(case.installer(kind))
    program = case.run(case.stamped(folder, server.url("clients/" + INSTALLER_NAME)),
                       trace_text=True)
    program.wait_window()
    data = os.path.join(folder, INSTALLER_NAME)
    wait_for(lambda: server.body_bytes() >= size, DOWNLOAD_WAIT, "the whole file served")
    wait_for(lambda: not os.path.exists(data), DOWNLOAD_WAIT, "the refused file deleted")
    # Shown once the launch was refused.
    wait_text(program, TEXT_CORRUPTED)
    expect_not_launched(folder)
    check(program.running() and program.window_up(),
          "the window closed instead of showing the failed check")
    check(not os.path.exists(data + ".idx"), "the index stayed")
    program.click_cancel()
    program.wait_exit()
    check(not os.path.exists(data), "the refused file came back")
    expect_not_launched(folder)


def case_refused_launch_reaches_the_log(case):
    """Why the installer was not started is in the program's log."""
    server = case.nginx(installer="tampered")
    folder = case.app_folder()
    program = case.run(case.stamped(folder, server.url("clients/" + INSTALLER_NAME)))
    program.wait_window()
    data = os.path.join(folder, INSTALLER_NAME)
    wait_for(lambda: server.body_bytes() >= os.path.getsize(case.installer("tampered")),
             DOWNLOAD_WAIT, "the whole file served")
    wait_for(lambda: not os.path.exists(data), DOWNLOAD_WAIT, "the refused file deleted")
    program.click_cancel()
    program.wait_exit()
    check(re.search(r"WinVerifyTrust fail", log_text(folder)),
          "the refused launch left no line in the log: %r" % log_text(folder))


def case_unsigned_not_started(case):
    not_started(case, "unsigned")


def case_tampered_not_started(case):
    not_started(case, "tampered")


def case_launch_fails_keeps_verified_file(case):
    """A file that verifies but that the shell cannot start is an internal error: the
    window stays, and the verified file is kept for the user."""
    server = case.nginx(installer="signed-dll")
    folder = case.app_folder()
    size = os.path.getsize(case.installer("signed-dll"))
    program = case.run(case.stamped(folder, server.url("clients/" + INSTALLER_NAME)),
                       trace_text=True)
    program.wait_window()
    data = os.path.join(folder, INSTALLER_NAME)
    wait_for(lambda: server.body_bytes() >= size, DOWNLOAD_WAIT, "the whole file served")
    wait_for(lambda: not os.path.exists(data + ".idx"), DOWNLOAD_WAIT, "the index removed")
    # Shown once the launch has failed: the window's final state.
    wait_text(program, TEXT_INTERNAL)
    check(program.running() and program.window_up(),
          "the window closed although the launch failed")
    check(os.path.exists(data) and sha256(data) == sha256(case.installer("signed-dll")),
          "the verified file was not kept")
    program.click_cancel()
    program.wait_exit()
    check(os.path.exists(data), "Cancel removed the verified file")


def unreadable_blocks(link):
    xml = block_xml(link, FIELDS)
    return {
        "none": None,  # the program as built: it ends before the offset
        "zero_length": struct.pack("<i", 0) + xml,
        "negative_length": struct.pack("<i", -len(xml)) + xml,
        "oversized_length": struct.pack("<i", 0x7FFFFFF0) + xml,
        "length_past_end": struct.pack("<i", len(xml) + 1) + xml,
        "root_not_data": (lambda x: struct.pack("<i", len(x)) + x)(
            xml.replace(b"<data>", b"<config>").replace(b"</data>", b"</config>")),
        # Some 21,800 levels of elements: the parser would recurse itself off the stack.
        "nested_64k": nested_64k(xml[:-len(b"</data>")]),
        # The same behind text that no scan of the markup reads as the parser does: a
        # character reference running to the next ';' over a comment opener, and in UTF-8 a
        # lead byte that takes the zero after it.
        "reference_64k": nested_64k(xml[:-len(b"</data>")] + b"&#x<!--x;"),
        "zero_after_lead_byte_64k": nested_64k(b"\xEF\xBB\xBF" + xml[:-len(b"</data>")] +
                                               b"\xC3\0"),
    }


def nested_64k(head):
    xml = head + b"<a>" * ((65536 - len(head)) // 3)
    return struct.pack("<i", len(xml)) + xml


def unreadable_block(case, variant):
    server = case.nginx()
    folder = case.app_folder()
    payload = unreadable_blocks(server.url("clients/" + INSTALLER_NAME))[variant]
    if payload is None:
        exe = os.path.join(folder, "OrvoSetup.exe")
        shutil.copyfile(case.args.program, exe)
    else:
        exe = case.raw_stamped(folder, payload)
    program = case.run(exe, trace_text=True)
    program.wait_window()
    # Shown once the block was refused, in place of starting the library: nothing comes
    # after it but the Cancel.
    wait_text(program, TEXT_CORRUPTED)
    check(program.running() and program.window_up(), "the window did not stay up")
    check(not log_folder_has_content(folder), "a log was written")
    program.click_cancel()
    program.wait_exit()
    check(server.settled() == 0 and server.requests() == [], "the program talked to the server")
    check(sorted(os.listdir(folder)) in (["OrvoSetup.exe"], ["Log", "OrvoSetup.exe"]),
          "files left: %r" % sorted(os.listdir(folder)))
    check(not log_folder_has_content(folder), "a log was written")


@own_wine
def case_unreadable_block_closes_on_escape(case):
    """A user who sees the refused block's message leaves with Esc; the program ends well."""
    server = case.nginx()
    folder = case.app_folder()
    payload = unreadable_blocks(server.url("clients/" + INSTALLER_NAME))["reference_64k"]
    program = case.run(case.raw_stamped(folder, payload), trace_text=True)
    program.wait_window()
    wait_text(program, TEXT_CORRUPTED)
    program.key("Escape")
    check(program.wait_exit() == 0, "exit code %s after Esc" % program.proc.returncode)
    check(server.settled() == 0 and server.requests() == [], "the program talked to the server")


def case_block_at_the_tag_limit_launches(case):
    """A block with as many '<' as the reader takes, all its elements nested to the end of
    it: the parser's recursion fits the real program's stack, and the download runs."""
    server = case.nginx()
    folder = case.app_folder()
    xml = block_xml(server.url("clients/" + INSTALLER_NAME), FIELDS)[:-len(b"</data>")]
    xml += b"<a>" * (STAMP_MAX_TAG_OPENERS - xml.count(b"<"))
    program = case.run(case.raw_stamped(folder, struct.pack("<i", len(xml)) + xml))
    program.wait_exit(DOWNLOAD_WAIT)
    expect_launched(folder, installer_hash=sha256(case.installer()))


REFUSED_NAMES = {
    "own_name": "OrvoSetup.exe",
    "device_name": "CON.exe",
    "dot_dot": "..",
    "ends_in_slash": "",
    "not_exe": "setup.bat",
}


def refused_save_name(case, variant):
    """A link whose last segment is no plain installer name downloads nothing and writes
    nowhere; above all it never replaces the program itself."""
    server = case.nginx()
    folder = case.app_folder()
    link = server.url("clients/" + REFUSED_NAMES[variant])
    exe = case.raw_stamped(folder, (lambda x: struct.pack("<i", len(x)) + x)(
        block_xml(link, FIELDS)))
    before = sha256(exe)
    program = case.run(exe, trace_text=True)
    program.wait_window()
    # Shown once the name was refused, in place of starting the library.
    wait_text(program, TEXT_INIT_FAILED)
    check(program.running() and program.window_up(), "the window did not stay up")
    program.click_cancel()
    program.wait_exit()
    check(server.settled() == 0 and server.requests() == [], "the program talked to the server")
    check(sha256(exe) == before, "the program's own file changed")
    left = sorted(set(os.listdir(folder)) - {"Log"})
    check(left == ["OrvoSetup.exe"], "files left: %r" % left)


def case_leftover_complete_index(case):
    """A finished download whose index was never removed goes straight to the launch."""
    server = case.nginx()
    folder = case.app_folder()
    exe = case.stamped(folder, server.url("clients/" + INSTALLER_NAME))
    make_complete_index(case, case.installer(), os.path.join(folder, INSTALLER_NAME))
    program = case.run(exe)
    program.wait_exit(DOWNLOAD_WAIT)
    expect_launched(folder, installer_hash=sha256(case.installer()))
    check(server.count("GET") == 0, "the complete file was fetched again")


def case_leftover_complete_index_tampered(case):
    """The launch after an earlier run is checked like any other."""
    server = case.nginx()
    folder = case.app_folder()
    exe = case.stamped(folder, server.url("clients/" + INSTALLER_NAME))
    data = os.path.join(folder, INSTALLER_NAME)
    make_complete_index(case, case.installer("tampered"), data)
    program = case.run(exe, trace_text=True)
    program.wait_window()
    wait_for(lambda: not os.path.exists(data), DOWNLOAD_WAIT, "the refused file deleted")
    # Shown once the launch was refused.
    wait_text(program, TEXT_CORRUPTED)
    expect_not_launched(folder)
    check(program.running() and program.window_up(),
          "the window closed instead of showing the failed check")
    check(not os.path.exists(data + ".idx"), "the index stayed")
    program.click_cancel()
    program.wait_exit()
    expect_not_launched(folder)


def make_complete_index(case, source, target):
    result = subprocess.run(["wine", case.args.index_maker, to_wine_path(source),
                             to_wine_path(target)], env=case.env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=scaled(TOOL_WAIT))
    check(result.returncode == 0 and os.path.exists(target + ".idx"),
          "complete_index_maker failed: %s" % result.stdout.decode(errors="replace"))


def to_wine_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


CASES = {
    "download_and_launch": case_download_and_launch,
    "launch_empty_game_abbr": case_launch_empty_game_abbr,
    "failing_ranges_are_retried_not_shown": case_failing_ranges_are_retried_not_shown,
    "launch_from_folder_with_spaces_and_non_ascii":
        case_launch_from_folder_with_spaces_and_non_ascii,
    "launch_refused_fields": case_launch_refused_fields,
    "cancel_click_resumes": case_cancel_click_resumes,
    "cancel_escape_resumes": case_cancel_escape_resumes,
    "cancel_altf4_resumes": case_cancel_altf4_resumes,
    "cancel_after_error_at_once": case_cancel_after_error_at_once,
    "cancel_after_error_later": case_cancel_after_error_later,
    "cancel_while_server_unreachable": case_cancel_while_server_unreachable,
    "cancel_while_server_silent": case_cancel_while_server_silent,
    "second_copy_same_folder": case_second_copy_same_folder,
    "messages_from_elsewhere_are_ignored": case_messages_from_elsewhere_are_ignored,
    "unsigned_not_started": case_unsigned_not_started,
    "tampered_not_started": case_tampered_not_started,
    "refused_launch_reaches_the_log": case_refused_launch_reaches_the_log,
    "launch_fails_keeps_verified_file": case_launch_fails_keeps_verified_file,
    "leftover_complete_index": case_leftover_complete_index,
    "leftover_complete_index_tampered": case_leftover_complete_index_tampered,
    "unreadable_block_closes_on_escape": case_unreadable_block_closes_on_escape,
    "block_at_the_tag_limit_launches": case_block_at_the_tag_limit_launches,
}
for _variant in REFUSED_NAMES:
    CASES["refused_save_name_" + _variant] = (
        lambda v: lambda case: refused_save_name(case, v))(_variant)
for _variant in unreadable_blocks(""):
    CASES["unreadable_block_" + _variant] = (lambda v: lambda case: unreadable_block(case, v))(
        _variant)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--case", required=True, choices=sorted(CASES) + ["list"])
    parser.add_argument("--program")
    parser.add_argument("--installers")
    parser.add_argument("--index-maker")
    parser.add_argument("--message-sender")
    parser.add_argument("--source-dir")
    parser.add_argument("--build")
    parser.add_argument("--work")
    parser.add_argument("--artifacts")
    args = parser.parse_args()
    if args.case == "list":
        print("\n".join(sorted(CASES)))
        return 0
    case = Case(args, args.case, getattr(CASES[args.case], "own_wine", False))
    try:
        CASES[args.case](case)
    except CaseFailure as failure:
        log("FAILED: %s (files in %s)" % (failure, case.folder))
        return 1
    except CaseSkipped as reason:
        log("skipped: %s" % reason)
        return SKIP_CODE
    finally:
        case.close()
    log("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
