# SPDX-License-Identifier: Apache-2.0
"""python3 -m qiro call|list|serve ...: the `qiro` command's offer, call and list in Python."""

import argparse
import os
import sys

import qiro


def number(text):
    value = int(text, 0)
    if not 0 <= value <= 0xFFFFFFFF:
        raise argparse.ArgumentTypeError("%s is not a number from 0 to 4294967295" % text)
    return value


def show_reply(reply):
    """Printable UTF-8 as text (without a description's NUL), anything else as hex bytes."""
    text = reply.rstrip(b"\0")
    try:
        decoded = text.decode()
        if decoded.isprintable() or all(c.isprintable() or c in "\n\t" for c in decoded):
            print(decoded)
            return
    except UnicodeDecodeError:
        pass
    print(" ".join("%02x" % byte for byte in reply))


def run_call(arguments):
    data = arguments.data.encode() if arguments.data != "-" else sys.stdin.buffer.read(
        qiro.MAX_DATA + 1)
    try:
        reply = qiro.call(arguments.sid, data, code=arguments.code, type=arguments.type,
                          timeout=arguments.timeout, capacity=arguments.capacity)
    except qiro.CallError as error:
        print("status %d (%s)" % (error.status, qiro.status_name(error.status) or "unnamed"))
        if error.status == qiro.WRONG_TYPE:
            print("type %d" % error.type)
        if error.status == qiro.BUS_ERROR:
            print("python3 -m qiro: %s" % error, file=sys.stderr)
        return 1
    print("status 0 (Ok)")
    show_reply(reply)
    return 0


def run_list(arguments):
    for service in qiro.list_services():
        line = "%d pid %d" % (service.sid, service.pid)
        if service.details_known:
            line += " type %d" % service.type
            if service.description:
                line += ' "%s"' % service.description
        print(line)
    return 0


def run_serve(arguments):
    def handler(code, data):
        if not arguments.echo:
            raise qiro.CallError(qiro.UNKNOWN_CODE)
        return data

    def ready():
        print("serving sid %d (pid %d)" % (arguments.sid, os.getpid()), flush=True)

    qiro.serve(arguments.sid, handler, type=arguments.type,
               description=arguments.description, ready=ready)
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m qiro",
                                     description="Offer, call and list QIRO bus services.")
    commands = parser.add_subparsers(dest="command", required=True)
    call = commands.add_parser("call", help="call a service and print the status and reply")
    call.add_argument("sid", type=number)
    call.add_argument("data", nargs="?", default="", help="the request text, or - for stdin")
    call.add_argument("--type", type=number, default=0)
    call.add_argument("--code", type=number, default=1)
    call.add_argument("--timeout", type=float, default=5.0, help="seconds")
    call.add_argument("--capacity", type=number, default=65536, help="reply room in bytes")
    call.set_defaults(run=run_call)
    listing = commands.add_parser("list", help="list the services offered on this machine")
    listing.set_defaults(run=run_list)
    serve = commands.add_parser("serve", help="offer a service until SIGINT or SIGTERM")
    serve.add_argument("sid", type=number)
    serve.add_argument("--type", type=number, default=0)
    serve.add_argument("--description", default="")
    serve.add_argument("--echo", action="store_true", help="answer every code but 0 with the "
                       "request (else UnknownCode)")
    serve.set_defaults(run=run_serve)
    # A request text after options ("call 700 --type 5 TEXT") is left over by argparse's
    # positional matching: taken here as the data.
    arguments, left_over = parser.parse_known_args(argv)
    if arguments.command == "call" and not arguments.data and len(left_over) == 1 and \
            not left_over[0].startswith("-"):
        arguments.data, left_over = left_over[0], []
    if left_over:
        parser.error("unrecognized arguments: %s" % " ".join(left_over))
    try:
        return arguments.run(arguments)
    except qiro.Error as error:
        print("python3 -m qiro: %s" % error, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
