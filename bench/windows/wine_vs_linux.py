#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""qiro bench of the Windows build under wine beside the Linux build's, in the same run.

  wine_vs_linux.py LINUX_BIN WINDOWS_BIN WINE_PREFIX [COUNT]

For 40 bytes and 1 MiB, with service and caller on one CPU and on two, it runs `qiro serve
--echo` and `qiro bench` of each build, pinned with taskset, and prints the median round trip of
each and the ratio wine/Linux. The goal it shows: under wine, the 40-byte round trip across two
CPUs within 2x of the Linux build's. The wine server of WINE_PREFIX should be running
(wineserver -p), so that program starts do not count.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

SID = 910
CASES = [(40, "0", "0"), (40, "0", "1"), (1 << 20, "0", "0"), (1 << 20, "0", "1")]


def run_pair(command, env, size, serve_cpu, bench_cpu, count):
    """The figures of one qiro bench against one qiro serve --echo, each pinned to its CPU."""
    server = subprocess.Popen(["taskset", "-c", serve_cpu] + command + ["serve", str(SID), "--echo"],
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        line = server.stdout.readline().decode()
        if not line.startswith("serving sid"):
            raise RuntimeError("qiro serve did not start: %r %r" % (line, server.stderr.read()))
        calls = count if size <= 4096 else max(count // 50, 100)
        done = subprocess.run(["taskset", "-c", bench_cpu] + command +
                              ["bench", str(SID), "--size", str(size), "--count", str(calls),
                               "--json"], env=env, capture_output=True, timeout=600)
        if done.returncode != 0:
            raise RuntimeError("qiro bench failed: %r" % done.stderr)
        return json.loads(done.stdout.decode().strip().splitlines()[-1])
    finally:
        server.terminate()
        server.wait(timeout=30)


def main():
    linux_bin, windows_bin, prefix = sys.argv[1:4]
    count = int(sys.argv[4]) if len(sys.argv) > 4 else 20000
    with tempfile.TemporaryDirectory(prefix="qiro-bench-") as runtime:
        os.chmod(runtime, 0o700)
        linux_env = dict(os.environ, QIRO_RUNTIME_DIR=runtime)
        wine_env = dict(os.environ, WINEPREFIX=os.path.abspath(prefix), WINEDEBUG="-all")
        linux = [os.path.join(linux_bin, "qiro")]
        wine = ["wine", os.path.join(windows_bin, "qiro.exe")]
        print("%-8s %-5s %14s %14s %14s %14s %7s" % ("size", "CPUs", "Linux median", "Linux p99",
                                                   "wine median", "wine p99", "ratio"))
        for size, serve_cpu, bench_cpu in CASES:
            native = run_pair(linux, linux_env, size, serve_cpu, bench_cpu, count)
            time.sleep(0.5)
            emulated = run_pair(wine, wine_env, size, serve_cpu, bench_cpu, count)
            cpus = "one" if serve_cpu == bench_cpu else "two"
            ratio = emulated["median_us"] / native["median_us"] if native["median_us"] else 0
            print("%-8s %-5s %11.1f us %11.1f us %11.1f us %11.1f us %6.2fx" % (
                "40 B" if size == 40 else "1 MiB", cpus, native["median_us"], native["p99_us"],
                emulated["median_us"], emulated["p99_us"], ratio), flush=True)
            if size == 40 and cpus == "two":
                print("goal: 40 B across two CPUs under wine within 2x of Linux: %.2fx (%s)" % (
                    ratio, "met" if ratio <= 2 else "not met"), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
