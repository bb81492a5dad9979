# SPDX-License-Identifier: Apache-2.0
"""The QIRO message bus from Python.

A thin layer over the bus's C interface (libqiro.so.1, through ctypes):

    >>> import qiro
    >>> qiro.call(4242, b"hello")                # the reply bytes, or qiro.CallError
    >>> qiro.serve(4243, lambda code, data: data.upper(), description="shouts")
    >>> qiro.list_services()                     # [qiro.ServiceInfo(sid=..., pid=..., ...)]

The library is looked up as libqiro.so.1, or at the path in $QIRO_LIBRARY.
"""

import ctypes
import os
import signal
import sys
import threading
import traceback
from collections import namedtuple

__all__ = ["call", "serve", "stop", "list_services", "status_name", "Error", "CallError",
           "ServiceInfo", "OK", "NO_SERVICE", "UNKNOWN_CODE", "BAD_REQUEST", "REPLY_TOO_LONG",
           "BUS_ERROR", "TIMEOUT", "WRONG_TYPE", "MAX_DATA"]

OK = 0
NO_SERVICE = 1
UNKNOWN_CODE = 2
BAD_REQUEST = 3
REPLY_TOO_LONG = 4
BUS_ERROR = 5
TIMEOUT = 6
WRONG_TYPE = 7

# The largest request, and the largest reply room, that one call carries.
MAX_DATA = 268435432

_HANDLER = ctypes.CFUNCTYPE(ctypes.c_uint32, ctypes.c_void_p, ctypes.c_uint32,
                            ctypes.POINTER(ctypes.c_uint8), ctypes.c_uint32,
                            ctypes.POINTER(ctypes.c_uint8), ctypes.POINTER(ctypes.c_uint32))


class _ServiceInfo(ctypes.Structure):
    _fields_ = [("sid", ctypes.c_uint32), ("pid", ctypes.c_long),
                ("details_known", ctypes.c_int), ("type", ctypes.c_uint32),
                ("description", ctypes.c_char_p)]


_VISITOR = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(_ServiceInfo))


def _load():
    library = ctypes.CDLL(os.environ.get("QIRO_LIBRARY") or "libqiro.so.1")
    signatures = {
        "qiro_open": (ctypes.c_void_p, []),
        "qiro_close": (None, [ctypes.c_void_p]),
        "qiro_offer": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32,
                                      ctypes.c_char_p, _HANDLER, ctypes.c_void_p]),
        "qiro_call": (ctypes.c_uint32, [ctypes.c_void_p, ctypes.c_uint32,
                                        ctypes.POINTER(ctypes.c_uint32), ctypes.c_uint32,
                                        ctypes.c_char_p, ctypes.c_uint32, ctypes.c_void_p,
                                        ctypes.POINTER(ctypes.c_uint32), ctypes.c_uint32]),
        "qiro_run": (ctypes.c_int, [ctypes.c_void_p]),
        "qiro_stop": (ctypes.c_int, [ctypes.c_void_p]),
        "qiro_stop_on_signal": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_int]),
        "qiro_list": (ctypes.c_int, [ctypes.c_void_p, _VISITOR, ctypes.c_void_p,
                                     ctypes.c_uint32]),
        "qiro_last_error": (ctypes.c_int, []),
        "qiro_last_error_message": (ctypes.c_char_p, []),
        "qiro_status_name": (ctypes.c_char_p, [ctypes.c_uint32]),
    }
    for name, (result, arguments) in signatures.items():
        function = getattr(library, name)
        function.restype = result
        function.argtypes = arguments
    return library


_lib = _load()


class Error(Exception):
    """A failure of the bus itself; `code` is the reason's QIRO_ERROR_* number."""

    def __init__(self, message, code=0):
        super().__init__(message)
        self.code = code


class CallError(Error):
    """A call that ended in a status other than Ok. `status` is the bus status (or the service's
    own value); with WRONG_TYPE, `type` holds the service's type."""

    def __init__(self, status, message=None, type=None):
        self.status = status
        self.type = type
        text = "status %d (%s)" % (status, status_name(status) or "the service's own")
        if message:
            text += ": " + message
        super().__init__(text, _lib.qiro_last_error() if status == BUS_ERROR else 0)


ServiceInfo = namedtuple("ServiceInfo", "sid pid type description details_known")


def status_name(status):
    """"Ok", "NoService", ... for the eight bus statuses; None for any other value."""
    name = _lib.qiro_status_name(status)
    return name.decode() if name is not None else None


def _last_error():
    return Error(_lib.qiro_last_error_message().decode(errors="replace"), _lib.qiro_last_error())


def _number(value, name):
    if not isinstance(value, int) or not 0 <= value <= 0xFFFFFFFF:
        raise ValueError("%s must be an integer from 0 to 4294967295, not %r" % (name, value))
    return value


class _Bus:
    """One handle of the calling thread, closed on leaving the `with` block."""

    def __enter__(self):
        self.handle = _lib.qiro_open()
        if not self.handle:
            raise _last_error()
        return self.handle

    def __exit__(self, *exception):
        _lib.qiro_close(self.handle)


def call(sid, data=b"", *, code=1, type=0, timeout=5.0, capacity=65536):
    """Calls the service `sid` with request `code` and `data` and returns the reply bytes
    (at most `capacity` of them). Raises CallError for every status but Ok."""
    _number(sid, "sid")
    _number(code, "code")
    _number(type, "type")
    data = bytes(data)
    if len(data) > MAX_DATA or capacity > MAX_DATA:
        raise CallError(BAD_REQUEST if len(data) > MAX_DATA else REPLY_TOO_LONG,
                        "more than the largest call, %d bytes" % MAX_DATA)
    timeout_ms = max(1, int(timeout * 1000)) if timeout > 0 else 0
    reply = ctypes.create_string_buffer(max(capacity, 1))
    reply_length = ctypes.c_uint32(capacity)
    call_type = ctypes.c_uint32(type)
    with _Bus() as bus:
        status = _lib.qiro_call(bus, sid, ctypes.byref(call_type), code, data, len(data), reply,
                                ctypes.byref(reply_length), timeout_ms)
        if status == OK:
            return reply.raw[:reply_length.value]
        if status == BUS_ERROR:
            raise CallError(status, _lib.qiro_last_error_message().decode(errors="replace"))
        raise CallError(status, type=call_type.value if status == WRONG_TYPE else None)


# The handles of the serve() calls running now, for stop().
_serving = set()
_serving_lock = threading.Lock()


def _reply_bytes(result):
    """A handler's answer as bytes: None is an empty reply, text goes as UTF-8."""
    if result is None:
        return b""
    if isinstance(result, str):
        return result.encode()
    if isinstance(result, (bytes, bytearray, memoryview)):
        return bytes(result)
    raise TypeError("a handler returns bytes, str or None, not %s" % type(result).__name__)


def _adapt(handler):
    def answer(context, code, data, length, reply, reply_length):
        try:
            request = ctypes.string_at(data, length)
            result = _reply_bytes(handler(code, request))
        except CallError as error:
            return error.status & 0xFFFFFFFF
        except BaseException:
            # The caller sees a refused request; the service goes on.
            traceback.print_exc()
            return BAD_REQUEST
        if len(result) > reply_length[0]:
            return REPLY_TOO_LONG
        ctypes.memmove(reply, result, len(result))
        reply_length[0] = len(result)
        return OK
    return _HANDLER(answer)


def serve(sid, handler, *, type=0, description="", ready=None):
    """Offers the service `sid` and answers its calls on this thread until stop() (from a
    handler or another thread) or, on the main thread, SIGINT or SIGTERM.

    `handler(code, data)` returns the reply (bytes, str as UTF-8, or None for none), or raises
    CallError(status) to answer with that status; any other exception is printed and answered with BAD_REQUEST. Request code 0
    is answered with `description`. `ready`, when given, is called once the service can be
    reached."""
    _number(sid, "sid")
    _number(type, "type")
    answer = _adapt(handler)
    on_main_thread = threading.current_thread() is threading.main_thread()
    with _Bus() as bus:
        if not _lib.qiro_offer(bus, sid, type, (description or "").encode(), answer, None):
            raise _last_error()
        previous = {}
        if on_main_thread:
            for number in (signal.SIGINT, signal.SIGTERM):
                previous[number] = signal.getsignal(number)
                _lib.qiro_stop_on_signal(bus, number)
        with _serving_lock:
            _serving.add(bus)
        try:
            if ready is not None:
                ready()
            _lib.qiro_run(bus)
        finally:
            with _serving_lock:
                _serving.discard(bus)
            for number, handling in previous.items():
                signal.signal(number, handling if handling is not None else signal.SIG_DFL)


def stop():
    """Makes every serve() of this process return: from a handler, or from another thread."""
    with _serving_lock:
        for bus in _serving:
            _lib.qiro_stop(bus)


def list_services(timeout=5.0):
    """The services offered on this machine's bus, in the order of their sids, each asked its
    type and description (waiting up to `timeout` seconds)."""
    found = []

    def visit(context, info):
        entry = info.contents
        found.append(ServiceInfo(entry.sid, entry.pid, entry.type,
                                 (entry.description or b"").decode(errors="replace"),
                                 bool(entry.details_known)))

    visitor = _VISITOR(visit)
    with _Bus() as bus:
        if not _lib.qiro_list(bus, visitor, None, max(1, int(timeout * 1000))):
            raise _last_error()
    return found
