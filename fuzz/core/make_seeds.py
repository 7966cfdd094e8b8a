#!/usr/bin/env python3
"""Writes the seed corpora of the core fuzz targets (corpus/<target>/), one small file a case.

Run it again after changing an input layout; the files are kept in the tree."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
RX_CAPACITY = 102400 * 24


def packet(kind, code, payload, length=None):
    body = struct.pack("<BBHH", ord(kind), 0, code, len(payload) if length is None else length)
    return (body + payload)[:512].ljust(512, b"\0")


def rx_records(n, first=0):
    out = b""
    for i in range(first, first + n):
        out += struct.pack("<II", 0x100 + i, 8 | (3 << 24)) + bytes(range(i, i + 8)) \
            + struct.pack("<II", 1000 * i, i)
    return out


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def report_handler():
    offsets = lambda a, b: struct.pack("<II", a, b)
    write("report_handler", "wrap-both-ports", offsets(RX_CAPACITY - 10, RX_CAPACITY - 100)
          + packet(":", 0x10, rx_records(21)) + packet(":", 0x11, rx_records(1)[:30])
          + packet(":", 0x11, rx_records(5)) + packet("!", 0, b"\x03\x02"))
    write("report_handler", "lengths-out-of-range", offsets(0, 0)
          + packet("?", 7, b"\x05", length=0xFFFF) + packet(":", 0x10, b"\xAA" * 506, length=507)
          + packet(":", 0x10, b"", length=0) + packet(":", 0x11, rx_records(21)))
    write("report_handler", "not-for-the-host", offsets(12345, 24)
          + packet("$", 0x103, b"") + packet("#", 0x101, b"\x01\x02") + packet(":", 0x12, b"\x01" * 24)
          + packet(":", 0x01, rx_records(2)) + packet("x", 0, b"\xFF" * 40))
    write("report_handler", "replies-and-frames", offsets(RX_CAPACITY - 24, 7)
          + b"".join(packet(":", 0x10 + (i & 1), rx_records(21, i)) for i in range(6))
          + packet("!", 0x300, bytes(range(200))) + packet("?", 0, b""))


# replies: call, port, a, b, kind bit, then the reply from its reserved byte on.
def reply_input(call, port, a, b, positive, code, payload, length=None):
    head = struct.pack("<BBIIB", call, port, a, b, 1 if positive else 0)
    rest = struct.pack("<BHH", 0, code, len(payload) if length is None else length) + payload
    return head + rest


def replies():
    pattern = bytes(range(1, 64))
    for call in range(26):
        write("replies", "call%02d-positive" % call, reply_input(call, 1, 0x01020304 + call,
                                                               0xA0B0C0D0, True, 0, pattern))
    write("replies", "negative-5", reply_input(0, 1, 0, 0, False, 0, b"\x05"))
    write("replies", "negative-empty", reply_input(12, 2, 0, 0, False, 0, b""))
    write("replies", "short-positive", reply_input(8, 2, 0, 0, True, 0x201, b"\xEE", length=0))
    write("replies", "bad-port", reply_input(9, 3, 0, 0, True, 0, pattern))
    ids = struct.pack("<H", 200) + b"".join(struct.pack("<I", 0xA0000000 + i) for i in range(3))
    write("replies", "list-count-past-payload", reply_input(21, 1, 0, 0, True, 0x108, ids))
    full = struct.pack("<H", 127) + b"".join(struct.pack("<I", i) for i in range(126))
    write("replies", "list-full-report", reply_input(22, 2, 0, 0, True, 0x209, full))
    write("replies", "list-setting-127", reply_input(23, 1, 127, 5, True, 0, b""))
    write("replies", "list-setting-129", reply_input(24, 2, 129, 5, True, 0, b""))
    write("replies", "length-past-report", reply_input(8, 1, 0, 0, True, 0, b"\x77" * 505,
                                                       length=0xFFFF))


# transmit_pump: last served, read slot and count per port, seed, then operations.
PUMP, PUT1, PUT2, CLEAR1, CLEAR2, TAKE = 0, 1, 5, 2, 6, 3


def pump_input(last, r1, n1, r2, n2, seed, ops):
    return struct.pack("<BBBBBI", last, r1, n1, r2, n2, seed) + bytes(ops)


def put(port, ext, ident, rtr, dlc, data=bytes(range(8))):
    op = PUT1 if port == 1 else PUT2
    return [op, (ext & 1) | (2 if rtr else 0)] + list(struct.pack("<I", ident)) + [dlc] + \
        list(data.ljust(9, b"\0")[:9])


def transmit_pump():
    write("transmit_pump", "forty-on-port1", pump_input(0, 120, 40, 0, 0, 1, [PUMP, TAKE, PUMP, TAKE, PUMP, TAKE]))
    write("transmit_pump", "both-ports-in-turn", pump_input(0, 100, 60, 90, 60, 2, [PUMP] * 4 + [TAKE]))
    write("transmit_pump", "last-served-1", pump_input(1, 3, 5, 0, 0, 3, [PUMP, TAKE, PUMP, TAKE]))
    write("transmit_pump", "only-port2", pump_input(0, 0, 0, 127, 127, 4, [PUMP, TAKE]))
    write("transmit_pump", "queue-full", pump_input(2, 0, 127, 64, 127, 5, [PUMP] * 10 + [TAKE]))
    ops = put(1, 0, 0xB45, 0, 8) + put(2, 1, 0xFFFFFFFF, 1, 12) + put(1, 0, 0x7FF, 1, 3) \
        + [PUMP, TAKE, CLEAR2, PUMP, TAKE] + put(2, 2, 0x12345678, 0, 0)
    write("transmit_pump", "puts-and-clears", pump_input(0, 126, 125, 0, 2, 6, ops))


report_handler()
replies()
transmit_pump()
