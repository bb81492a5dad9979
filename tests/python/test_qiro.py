# SPDX-License-Identifier: Apache-2.0
"""The Python module against the real bus: a C++ service (`qiro serve`) called from Python, a
Python service called from C++ (`qiro call`), statuses passed through both ways, listing and
stopping. Needs QIRO_LIBRARY (the built libqiro.so.1), QIRO_PROGRAM (the built qiro) and the
module on PYTHONPATH."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest

import qiro

QIRO = os.environ["QIRO_PROGRAM"]
WAIT = 20  # seconds; the machine may be loaded


def setUpModule():
    global scratch
    scratch = tempfile.mkdtemp(prefix="qiro-python-test-")
    os.environ["QIRO_RUNTIME_DIR"] = os.path.join(scratch, "run")


def tearDownModule():
    shutil.rmtree(scratch, ignore_errors=True)


def start(arguments):
    """Starts a serving process and returns it once it printed its "serving" line."""
    process = subprocess.Popen(arguments, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    line = process.stdout.readline().decode()
    if not line.startswith("serving sid"):
        process.kill()
        _, errors = process.communicate(timeout=WAIT)
        raise AssertionError("did not start: %r %s" % (line, errors.decode()))
    return process


def stop(process):
    process.send_signal(signal.SIGTERM)
    process.communicate(timeout=WAIT)
    return process.returncode


def qiro_command(*words):
    done = subprocess.run([QIRO, *words], capture_output=True, timeout=WAIT)
    return done.stdout.decode().splitlines(), done.returncode


PYTHON_SERVICE = textwrap.dedent("""
    import sys
    import qiro

    def handler(code, data):
        if code == 1:
            return data.upper()
        if code == 9:
            raise qiro.CallError(1234)
        if code == 8:
            raise ValueError("a fault of the service")
        raise qiro.CallError(qiro.UNKNOWN_CODE)

    qiro.serve(int(sys.argv[1]), handler, type=6, description="the Python side",
               ready=lambda: print("serving sid", sys.argv[1], flush=True))
""")


class PythonModuleTest(unittest.TestCase):
    def test_cpp_service_called_from_python(self):
        server = start([QIRO, "serve", "900", "--type", "5", "--description", "C++ side",
                        "--echo"])
        try:
            self.assertEqual(qiro.call(900, b"over ctypes", type=5), b"over ctypes")
            self.assertEqual(qiro.call(900, code=0, type=5), b"C++ side\0")
            with self.assertRaises(qiro.CallError) as wrong:
                qiro.call(900, b"x")
            self.assertEqual(wrong.exception.status, qiro.WRONG_TYPE)
            self.assertEqual(wrong.exception.type, 5)
            with self.assertRaises(qiro.CallError) as small:
                qiro.call(900, b"too long", type=5, capacity=3)
            self.assertEqual(small.exception.status, qiro.REPLY_TOO_LONG)
            with self.assertRaises(qiro.CallError) as nobody:
                qiro.call(901, b"x", timeout=2.0)
            self.assertEqual(nobody.exception.status, qiro.NO_SERVICE)
        finally:
            self.assertEqual(stop(server), 0)

    def test_python_service_called_from_cpp(self):
        server = start([sys.executable, "-c", PYTHON_SERVICE, "910"])
        try:
            self.assertEqual(qiro_command("call", "910", "--type", "6", "--code", "1", "abc"),
                             (["status 0 (Ok)", "ABC"], 0))
            self.assertEqual(qiro_command("call", "910", "--type", "6", "--code", "0"),
                             (["status 0 (Ok)", "the Python side"], 0))
            self.assertEqual(qiro_command("call", "910", "--type", "6", "--code", "9"),
                             (["status 1234 (unnamed)"], 1))
            self.assertEqual(qiro_command("call", "910", "--type", "6", "--code", "8"),
                             (["status 3 (BadRequest)"], 1))
            self.assertEqual(qiro_command("call", "910", "--type", "6", "--code", "5"),
                             (["status 2 (UnknownCode)"], 1))
            self.assertEqual(qiro_command("call", "910", "x"),
                             (["status 7 (WrongType)", "type 6"], 1))
            self.assertEqual(qiro_command("list"),
                             (['910 pid %d type 6 "the Python side"' % server.pid], 0))
        finally:
            self.assertEqual(stop(server), 0)
        self.assertEqual(qiro_command("list"), ([], 0))
        self.assertEqual(qiro_command("call", "910", "--type", "6", "x"),
                         (["status 1 (NoService)"], 1))

    def test_in_process_service_is_listed_and_stopped_from_another_thread(self):
        ready = threading.Event()
        served = threading.Thread(target=qiro.serve, args=(920, lambda code, data: data[::-1]),
                                  kwargs={"type": 3, "description": "backwards",
                                          "ready": ready.set})
        served.start()
        try:
            self.assertTrue(ready.wait(WAIT))
            self.assertEqual(qiro.call(920, b"abc", type=3), b"cba")
            self.assertIn(qiro.ServiceInfo(920, os.getpid(), 3, "backwards", True),
                          qiro.list_services())
        finally:
            qiro.stop()
            served.join(WAIT)
        self.assertFalse(served.is_alive())

    def test_failure_of_the_bus_names_its_reason(self):
        open_dir = os.path.join(scratch, "open")
        os.mkdir(open_dir)
        os.chmod(open_dir, 0o755)
        saved = os.environ["QIRO_RUNTIME_DIR"]
        os.environ["QIRO_RUNTIME_DIR"] = open_dir
        try:
            with self.assertRaises(qiro.Error) as failed:
                qiro.call(930, b"x")
            self.assertIn(open_dir + " has mode 0755", str(failed.exception))
            done = subprocess.run([sys.executable, "-m", "qiro", "list"], capture_output=True,
                                  timeout=WAIT)
            self.assertEqual(done.returncode, 1)
            self.assertIn(open_dir + " has mode 0755", done.stderr.decode())
        finally:
            os.environ["QIRO_RUNTIME_DIR"] = saved

    def test_python_command_mirrors_qiro(self):
        server = start([sys.executable, "-m", "qiro", "serve", "940", "--type", "4",
                        "--description", "mirror", "--echo"])
        try:
            done = subprocess.run([sys.executable, "-m", "qiro", "call", "940", "--type", "4",
                                   "hello"], capture_output=True, timeout=WAIT)
            self.assertEqual((done.stdout.decode().splitlines(), done.returncode),
                             (["status 0 (Ok)", "hello"], 0))
            done = subprocess.run([sys.executable, "-m", "qiro", "call", "940", "x"],
                                  capture_output=True, timeout=WAIT)
            self.assertEqual((done.stdout.decode().splitlines(), done.returncode),
                             (["status 7 (WrongType)", "type 4"], 1))
        finally:
            self.assertEqual(stop(server), 0)


if __name__ == "__main__":
    unittest.main()
