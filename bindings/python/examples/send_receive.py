#!/usr/bin/env python3
"""Sends a frame on port 1 of a module and waits for it on port 2, through python-can.

    python3 send_receive.py C0FFEE             # the module with serial number C0FFEE
    python3 send_receive.py --emulated C0FFEE  # an emulated module, no hardware needed

The two ports must hang on one bus (the emulated module's do). Exits 1 when nothing arrives
within five seconds.
"""

import argparse
import os
import sys

import can
import talvo

parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
parser.add_argument("serial", help="the module's serial number in hex")
parser.add_argument("--emulated", action="store_true",
                    help="emulated modules (package libtalvo-emulated) instead of hardware")
parser.add_argument("--bitrate", type=int, default=500_000)
args = parser.parse_args()

if args.emulated:
    # The emulated library makes its modules when it loads, from this list.
    os.environ.setdefault("TALVO_EMULATED_MODULES", args.serial)
    talvo.load(emulated=True)

with can.Bus(interface="talvo", channel=f"{args.serial}:1", bitrate=args.bitrate) as tx, \
        can.Bus(interface="talvo", channel=f"{args.serial}:2", bitrate=args.bitrate) as rx:
    sent = can.Message(arbitration_id=0x321, data=[1, 2, 3], is_extended_id=False)
    tx.send(sent)
    got = rx.recv(timeout=5)
    if got is None or got.arbitration_id != sent.arbitration_id or got.data != sent.data:
        print(f"sent {sent}, received {got}", file=sys.stderr)
        sys.exit(1)
    print(f"received on {args.serial}:2: {got}")
