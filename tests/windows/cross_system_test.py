#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The gateways of the Linux build and of the Windows build speak the same frames.

Two chains, each with the gateway pair split across the systems, the Windows programs under wine:
  Linux caller -> Linux dqirotcp -> dtcpqiro.exe -> service of qiro.exe serve
  qiro.exe caller -> dqirotcp.exe -> Linux dtcpqiro -> service of Linux qiro serve
Through each, calls that end with status 0 (data of 0 bytes, 40 bytes and 1 MiB, binary, echoed
back), 1 (no service at the far end), 2 (the far service knows no such code) and 6 (the far
service answers after the reply timeout of dqirotcp) must reach the caller with the same status
and the same bytes. Ctrl+C stops dtcpqiro.exe only after the call under way is answered, and at
once after it: twice, once as a console's Ctrl+C to its process group while the connections of
the first chain's calls are still open (one of them gave up on its call), once through wine's
SIGINT to a fresh one. Last, Ctrl+C to its process group ends a dqirotcp.exe with status 0.

  cross_system_test.py LINUX_BIN WINDOWS_BIN WINE_PREFIX

The wine server of WINE_PREFIX should be running already (wineserver -p) so that program starts
are quick; every process this test starts is ended by it.
"""
import os
import queue
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

START_WAIT = 60  # seconds for a program to report that it is ready (wine may be slow to start)
CALL_WAIT = 120  # seconds for one call, 1 MiB through wine included

ECHO_SID, PLAIN_SID, SLOW_SID, ABSENT_SID = 300, 301, 302, 399
# A slow service of its own for the stop, so that no earlier call is queued before it.
STOP_SID = 303
REPLY_TIMEOUT = "1s"
SLOW_DELAY_MS = 3000


class Program:
    """A started program whose standard output and error are read line by line."""

    def __init__(self, name, command, env, takes_input=False):
        self.name = name
        self.lines = queue.Queue()
        self.seen = []
        stdin = subprocess.PIPE if takes_input else subprocess.DEVNULL
        self.process = subprocess.Popen(command, env=env, stdin=stdin,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        for stream in (self.process.stdout, self.process.stderr):
            threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            self.lines.put(raw.decode("utf-8", "replace").rstrip("\r\n"))

    def wait_for(self, pattern):
        """The first match of `pattern` in a line of its output; fails with what it printed."""
        deadline = time.monotonic() + START_WAIT
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=0.2)
            except queue.Empty:
                if self.process.poll() is not None and self.lines.empty():
                    break
                continue
            self.seen.append(line)
            found = re.search(pattern, line)
            if found:
                return found
        raise AssertionError("%s did not print /%s/; its output:\n  %s" %
                             (self.name, pattern, "\n  ".join(self.seen)))

    def skip_output(self):
        """Forgets the lines printed so far, so that wait_for sees later ones only."""
        while not self.lines.empty():
            self.seen.append(self.lines.get())

    def send_line(self, line):
        self.process.stdin.write((line + "\n").encode())
        self.process.stdin.flush()

    def exit_status(self, wait):
        try:
            return self.process.wait(timeout=wait)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def payload(size):
    """Binary bytes with every value, CR, LF and Ctrl+Z among them."""
    return bytes((i * 7 + 3) % 256 for i in range(size))


class Chain:
    def __init__(self, title, caller, caller_env, work):
        self.title = title
        self.caller = caller
        self.caller_env = caller_env
        self.work = work
        self.failures = []

    def call(self, sid, code, data, want_status):
        path = os.path.join(self.work, "request")
        with open(path, "wb") as request:
            request.write(data)
        command = self.caller + ["call", str(sid), "--code", str(code), "--capacity",
                                 str(max(len(data), 1)), "-"]
        started = time.monotonic()
        with open(path, "rb") as request:
            done = subprocess.run(command, env=self.caller_env, stdin=request,
                                  capture_output=True, timeout=CALL_WAIT)
        took = time.monotonic() - started
        out = done.stdout.decode("latin-1").replace("\r\n", "\n").split("\n")
        status_line = re.match(r"status (\d+)", out[0]) if out else None
        status = int(status_line.group(1)) if status_line else None
        # After the status line: the reply in hex for status 0, notes of the call for others.
        reply = "\n".join(line for line in out[1:] if line)
        label = "%s: sid %d code %d, %d bytes" % (self.title, sid, code, len(data))
        if status != want_status:
            self.failures.append("%s: status %s, wanted %d (stdout %r, stderr %r)" % (
                label, status, want_status, done.stdout[:200], done.stderr[:400]))
        elif want_status == 0 and reply != data.hex(" "):
            self.failures.append("%s: reply of %d characters differs from the %d sent bytes" %
                                 (label, len(reply), len(data)))
        print("  %-60s status %s, %.1f s" % (label, status, took), flush=True)

    def run_cases(self, sids):
        """`sids`: the caller-side sids forwarding to the echo, plain, absent and slow sids."""
        echo, plain, absent, slow = sids
        for size in (0, 40, 1 << 20):
            self.call(echo, 1, payload(size), 0)
        self.call(absent, 1, payload(40), 1)
        self.call(plain, 1, payload(40), 2)
        self.call(slow, 1, payload(40), 6)


def quiet_peer(port):
    """A connection that made one call (to the absent sid) and then only keeps its end open: it
    neither sends nor closes when the gateway shuts the connection down, like a peer busy
    elsewhere or behind a link that went dead."""
    peer = socket.create_connection(("127.0.0.1", int(port)), timeout=CALL_WAIT)
    request = b"abc"
    peer.sendall(b"QirC" + struct.pack("<5I", ABSENT_SID, 0, 1, len(request), 8) + request)
    reply = b""
    while len(reply) < 24:
        got = peer.recv(24 - len(reply))
        if not got:
            break
        reply += got
    if len(reply) != 24 or reply[:4] != b"QirR" or struct.unpack("<I", reply[16:20])[0] != 1:
        peer.close()
        raise AssertionError("the quiet peer's call was answered with %r" % reply)
    return peer


def check_stop_with_drain(title, server, stop, caller, caller_env, work, sid, port):
    """Ctrl+C, which `stop` sends, stops dtcpqiro.exe as SIGINT stops the Linux one: the call
    under way is still answered, every other connection (a quiet one among them) ends at once,
    and it ends with status 0."""
    data = payload(40)
    # Past the gateway's short wait after a call, into its wait for the next frame.
    quiet = quiet_peer(port)
    time.sleep(1.5)
    server.skip_output()
    path = os.path.join(work, "in-flight")
    with open(path, "wb") as request:
        request.write(data)
    with open(path, "rb") as request:
        call = subprocess.Popen(caller + ["call", str(sid), "--capacity", "40", "-"],
                                env=caller_env, stdin=request, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
    failures = []
    try:
        server.wait_for(r"accepted ")
        time.sleep(0.5)  # the request reaches the slow service, which answers seconds later
        stop()
        stopped_at = time.monotonic()
        out, err = call.communicate(timeout=CALL_WAIT)
    finally:
        if call.poll() is None:
            call.kill()
            call.wait()
        quiet.close()
    lines = out.decode("latin-1").replace("\r\n", "\n").split("\n")
    if not lines or lines[0] != "status 0 (Ok)" or data.hex(" ") not in lines[1:]:
        failures.append("call in flight at Ctrl+C: %r %r" % (out[:200], err[:400]))
    try:
        server.wait_for(r"stopped: every call in flight was answered")
    except AssertionError as error:
        failures.append(str(error))
    status = server.exit_status(30)
    if status != 0:
        failures.append("%s: exit status %s, wanted 0" % (title, status))
    # A connection stuck in a wait that the stop does not end holds the stop up for the whole
    # drain time (10 s), after which it counts as abandoned and the exit status is 1.
    took = time.monotonic() - stopped_at
    print("  %-60s %s, %.1f s" % (title, "failed" if failures else "ok", took), flush=True)
    return failures


def main():
    linux_bin, windows_bin, wine_prefix = sys.argv[1:4]
    wine_env = dict(os.environ, WINEPREFIX=os.path.abspath(wine_prefix), WINEDEBUG="-all")
    wine = ["wine"]
    started = []
    failures = []

    def start(name, command, env, takes_input=False):
        program = Program(name, command, env, takes_input)
        started.append(program)
        return program

    def windows(program):
        return wine + [os.path.join(windows_bin, program)]

    def linux(program):
        return [os.path.join(linux_bin, program)]

    with tempfile.TemporaryDirectory(prefix="qiro-cross-") as work:
        runtime = os.path.join(work, "runtime")
        os.mkdir(runtime, 0o700)
        linux_env = dict(os.environ, QIRO_RUNTIME_DIR=runtime)
        try:
            # Chain 1: the services and dtcpqiro under wine, dqirotcp and the caller on Linux.
            print("Linux dqirotcp -> dtcpqiro.exe -> qiro.exe serve", flush=True)
            for sid, extra in ((ECHO_SID, ["--echo"]), (PLAIN_SID, []),
                               (SLOW_SID, ["--echo", "--delay", str(SLOW_DELAY_MS)]),
                               (STOP_SID, ["--echo", "--delay", str(SLOW_DELAY_MS)])):
                start("qiro.exe serve %d" % sid,
                      windows("qiro.exe") + ["serve", str(sid)] + extra,
                      wine_env).wait_for(r"serving sid %d" % sid)
            # In a console process group of its own, as a console user starts it, so that Ctrl+C
            # comes as the console sends it.
            server = start("dtcpqiro.exe", windows("console_group.exe") +
                           [os.path.join(windows_bin, "dtcpqiro.exe"), "--listen", "127.0.0.1:0"],
                           wine_env, takes_input=True)
            port = server.wait_for(r"listening on 127\.0\.0\.1:(\d+)").group(1)
            forwarders = (400, 401, 402, 403)
            for local, remote in zip(forwarders, (ECHO_SID, PLAIN_SID, ABSENT_SID, SLOW_SID)):
                start("dqirotcp %d" % local,
                      linux("dqirotcp") + ["--reply-timeout", REPLY_TIMEOUT, str(local), "0",
                                           "127.0.0.1:" + port, str(remote)],
                      linux_env).wait_for(r"offering sid %d" % local)
            chain = Chain("Linux to Windows", linux("qiro"), linux_env, work)
            chain.run_cases(forwarders)
            failures += chain.failures
            # The stop of the chain's dtcpqiro.exe, its connections from the calls above still
            # open, with a call to a slow service through a dqirotcp that waits long enough.
            start("dqirotcp 404", linux("dqirotcp") + ["404", "0", "127.0.0.1:" + port,
                                                       str(STOP_SID)],
                  linux_env).wait_for(r"offering sid 404")

            def console_ctrl_c():
                server.send_line("c")
                server.wait_for(r"console_group: sent Ctrl\+C")

            failures += check_stop_with_drain("Ctrl+C to its group drains dtcpqiro.exe", server,
                                              console_ctrl_c, linux("qiro"), linux_env, work, 404,
                                              port)
            # A dtcpqiro.exe of its own, stopped by the SIGINT that wine turns into Ctrl+C.
            stopping = start("dtcpqiro.exe (stop)",
                             windows("dtcpqiro.exe") + ["--listen", "127.0.0.1:0"], wine_env)
            stop_port = stopping.wait_for(r"listening on 127\.0\.0\.1:(\d+)").group(1)
            start("dqirotcp 405", linux("dqirotcp") + ["405", "0", "127.0.0.1:" + stop_port,
                                                       str(STOP_SID)],
                  linux_env).wait_for(r"offering sid 405")
            failures += check_stop_with_drain(
                "SIGINT drains dtcpqiro.exe", stopping,
                lambda: stopping.process.send_signal(signal.SIGINT), linux("qiro"), linux_env, work,
                405, stop_port)

            # Chain 2: the services and dtcpqiro on Linux, dqirotcp and the caller under wine.
            print("dqirotcp.exe -> Linux dtcpqiro -> Linux qiro serve", flush=True)
            for sid, extra in ((ECHO_SID, ["--echo"]), (PLAIN_SID, []),
                               (SLOW_SID, ["--echo", "--delay", str(SLOW_DELAY_MS)])):
                start("qiro serve %d" % sid, linux("qiro") + ["serve", str(sid)] + extra,
                      linux_env).wait_for(r"serving sid %d" % sid)
            server = start("dtcpqiro", linux("dtcpqiro") + ["--listen", "127.0.0.1:0"],
                           linux_env)
            port = server.wait_for(r"listening on 127\.0\.0\.1:(\d+)").group(1)
            forwarders = (500, 501, 502, 503)
            started_forwarders = []
            # The first in a console process group of its own, to be stopped with Ctrl+C.
            for local, remote in zip(forwarders, (ECHO_SID, PLAIN_SID, ABSENT_SID, SLOW_SID)):
                in_group = local == forwarders[0]
                launcher = windows("console_group.exe") if in_group else wine
                forwarder = start("dqirotcp.exe %d" % local,
                                  launcher + [os.path.join(windows_bin, "dqirotcp.exe"),
                                              "--reply-timeout", REPLY_TIMEOUT, str(local), "0",
                                              "127.0.0.1:" + port, str(remote)],
                                  wine_env, takes_input=in_group)
                forwarder.wait_for(r"offering sid %d" % local)
                started_forwarders.append(forwarder)
            chain = Chain("Windows to Linux", windows("qiro.exe"), wine_env, work)
            chain.run_cases(forwarders)
            failures += chain.failures
            # Ctrl+C ends dqirotcp.exe's message loop: it withdraws its service and ends with 0.
            stopping = started_forwarders[0]
            stopping.send_line("c")
            stopping.wait_for(r"console_group: sent Ctrl\+C")
            status = stopping.exit_status(30)
            print("  %-60s %s" % ("Ctrl+C to its group stops dqirotcp.exe",
                                  "ok" if status == 0 else "failed"), flush=True)
            if status != 0:
                failures.append("dqirotcp.exe after Ctrl+C: exit status %s, wanted 0" % status)
        except AssertionError as error:
            failures.append(str(error))
        finally:
            for program in reversed(started):
                program.stop()

    for failure in failures:
        print("FAILED: " + failure, file=sys.stderr)
    print("cross-system test: %s" % ("FAILED" if failures else "passed"), flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
