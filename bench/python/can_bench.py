"""python-can on the talvo interface, against emulated modules in real time.

    python3 bench/python/can_bench.py [--quick] [--library=PATH] [--can-json=FILE]

The library is libtalvo-emulated-control.so (the emulated library with controls of its
modules): its emulator streams into a port at the USB ceiling of 168,000 frames/s, and the
figures are what a python-can program takes from it. Each figure stands beside what was
offered or the goal it is held to. Prints a table, then the same figures as JSON.

1. recv loop, stream: `bus.recv(timeout=1)` in a loop for the window while the port is
   streamed to at 168,000 frames/s; frames taken per second, and the frames lost (sequence
   numbers missing, and frames the library's receive ring dropped).
2. Notifier, stream: the same through `can.Notifier`, with its reader thread, and on an asyncio
   loop (which watches the bus's descriptor, no thread).
3. recv(0) backlog drain: 100,000 frames wait in the ring; frames/s of a `recv(0)` loop taking
   them, with the batch take and with the one-frame-per-call path of the 38 calls (before).
4. Hand-over latency: the module sends a frame every 5 ms by itself (its hardware send
   message); time from the host stamp of the report that brought a frame (the library's read)
   to the return of `recv`: p50, p99.
5. Idle `python3 -m can.logger -i talvo`: CPU of its main thread (python-can's loop) and of
   the whole process (which also runs the emulated module's clock and the library's
   threads), over the window.
"""

from __future__ import annotations

import argparse
import asyncio
import ctypes
import json
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bindings" / "python"))

SERIAL = 0xC0FFEE
STREAM_RATE = 168_000  # 8,000 reports of 21 frames a second: the USB high-speed ceiling
BACKLOG = 100_000
RECV_GOAL = 150_000  # frames/s a recv(0) loop must drain a backlog at
IDLE_GOAL = 0.1  # percent of a core for an idle logger
LATENCY_GOAL_MS = 1.0


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="shorter windows")
    parser.add_argument("--library", help="path of libtalvo-emulated-control.so")
    parser.add_argument("--can-json", dest="json_file", help="also write the figures here")
    args, _ = parser.parse_known_args()  # ./run bench passes the C++ benchmark's options too
    if args.library is None:
        args.library = str(
            ROOT / "build-bench" / "bindings" / "emulated_control" / "libtalvo-emulated-control.so"
        )
    return args


class Control:
    def __init__(self, lib):
        self.lib = lib
        lib.talvo_control_traffic.argtypes = [ctypes.c_uint32, ctypes.c_int, ctypes.c_uint32]
        lib.talvo_control_stream.argtypes = [ctypes.c_uint32, ctypes.c_int, ctypes.c_uint32]
        lib.talvo_control_next_sequence.argtypes = [ctypes.c_uint32, ctypes.c_int]
        lib.talvo_control_next_sequence.restype = ctypes.c_uint32

    def traffic(self, port, rate):
        self.lib.talvo_control_traffic(SERIAL, port, rate)

    def stream(self, port, count):
        self.lib.talvo_control_stream(SERIAL, port, count)

    def next_sequence(self, port):
        return self.lib.talvo_control_next_sequence(SERIAL, port)


class SequenceCheck:
    """Counts frames and the generator sequence numbers missing among them (bytes 0-3)."""

    def __init__(self):
        self.count = 0
        self.missing = 0
        self.expected = None
        self.lock = threading.Lock()

    def __call__(self, msg):
        seq = struct.unpack_from("<I", msg.data)[0]
        with self.lock:
            if self.expected is not None and seq != self.expected:
                self.missing += (seq - self.expected) % (1 << 32)
            self.expected = (seq + 1) % (1 << 32)
            self.count += 1


def stream_case(name, control, take, window):
    """Streams into port 2 while `take(stop, check)` takes frames until stop is set."""
    import talvo
    from talvo.can_interface import TalvoBus

    with talvo.Device(SERIAL) as device:
        device.reset()
    bus = TalvoBus(f"{SERIAL:X}:2")
    check = SequenceCheck()
    stop = threading.Event()
    try:
        first = control.next_sequence(2)
        control.traffic(2, STREAM_RATE)
        start = time.monotonic()
        runner = threading.Thread(target=take, args=(bus, stop, check))
        runner.start()
        time.sleep(window)  # the window itself
        control.traffic(2, 0)
        offered = control.next_sequence(2) - first
        elapsed = time.monotonic() - start
        # The rate is what was taken within the window: the ring holds some 100,000 frames,
        # which would hide a loop that falls behind. What is still on its way is taken after
        # it, so that losses are counted.
        taken_in_window = check.count
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            counters = bus.device.counters(2)
            if check.count + counters.rx_frames_dropped >= offered:
                break
            time.sleep(0.01)
        stop.set()
        runner.join()
        counters = bus.device.counters(2)
    finally:
        bus.shutdown()
    return {
        "name": name,
        "offered_frames_per_s": offered / elapsed,
        "taken_frames_per_s": taken_in_window / elapsed,
        "offered": offered,
        "taken": check.count,
        "lost_sequence": check.missing,
        "ring_dropped": counters.rx_frames_dropped,
    }


def recv_loop(bus, stop, check):
    while not stop.is_set():
        msg = bus.recv(timeout=0.1)
        if msg is not None:
            check(msg)


def notifier_thread(bus, stop, check):
    import can

    notifier = can.Notifier(bus, [check], timeout=0.1)
    stop.wait()
    notifier.stop()


def notifier_asyncio(bus, stop, check):
    import can

    async def main():
        loop = asyncio.get_running_loop()
        notifier = can.Notifier(bus, [check], loop=loop)
        while not stop.is_set():
            await asyncio.sleep(0.05)
        notifier.stop()

    asyncio.run(main())


def backlog_case(control, batch: bool):
    import talvo
    from talvo.can_interface import TalvoBus

    with talvo.Device(SERIAL) as device:
        device.reset()
    bus = TalvoBus(f"{SERIAL:X}:2")
    try:
        if not batch:
            bus._batch = None  # the one-frame-per-call path of the 38 calls
        control.stream(2, BACKLOG)
        deadline = time.monotonic() + 10
        while bus.device.rx_count(2) < BACKLOG and time.monotonic() < deadline:
            time.sleep(0.01)
        waiting = bus.device.rx_count(2)
        count = 0
        start = time.perf_counter()
        while bus.recv(0) is not None:
            count += 1
        elapsed = time.perf_counter() - start
    finally:
        bus.shutdown()
    return {"frames": count, "waiting": waiting, "frames_per_s": count / elapsed}


def latency_case(window):
    """The module itself sends a frame every 5 ms (its hardware send message on port 1), so no
    Python thread but the receiver runs."""
    import talvo
    from talvo.can_interface import TalvoBus

    with talvo.Device(SERIAL) as device:
        device.reset()
    samples = []
    with TalvoBus(f"{SERIAL:X}:1") as sender, TalvoBus(f"{SERIAL:X}:2") as receiver:
        sender.device.set_hw_send_message(1, 0x10, b"\x01", param1=5, param2=0)
        sender.device.set_hw_send_mode(1, 1)
        try:
            end = time.monotonic() + window
            while time.monotonic() < end:
                msg = receiver.recv(timeout=0.5)
                now = time.time()
                if msg is not None:
                    samples.append((now - msg.timestamp) * 1000)
        finally:
            sender.device.set_hw_send_mode(1, 0)
    samples.sort()
    return {
        "frames": len(samples),
        "p50_ms": statistics.median(samples),
        "p99_ms": samples[int(len(samples) * 0.99) - 1],
        "max_ms": samples[-1],
    }


def _cpu_seconds(stat_path):
    fields = Path(stat_path).read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def idle_logger_case(library, window):
    """An idle `python3 -m can.logger -i talvo`, found through the package's entry point."""
    import tomllib

    with tempfile.TemporaryDirectory() as tmp:
        project = tomllib.loads((ROOT / "bindings" / "python" / "pyproject.toml").read_text())
        points = project["project"]["entry-points"]["can.interface"]
        info = Path(tmp) / "talvo-2.0.0.dist-info"
        info.mkdir()
        (info / "METADATA").write_text("Metadata-Version: 2.1\nName: talvo\nVersion: 2.0.0\n")
        lines = "".join(f"{name} = {target}\n" for name, target in points.items())
        (info / "entry_points.txt").write_text("[can.interface]\n" + lines)
        env = dict(os.environ)
        env.update(
            PYTHONPATH=os.pathsep.join([tmp, str(ROOT / "bindings" / "python")]),
            TALVO_LIBRARY=library,
            TALVO_EMULATED_MODULES="1",
            PYTHONWARNINGS="ignore::DeprecationWarning",
            PYTHONUNBUFFERED="1",
        )
        logger = subprocess.Popen(
            [sys.executable, "-m", "can.logger", "-i", "talvo", "-c", "1:1"],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )
        try:
            for line in logger.stdout:
                if line.startswith("Can Logger"):
                    break
            pid = logger.pid
            tasks = sorted(int(t) for t in os.listdir(f"/proc/{pid}/task"))
            stats = [f"/proc/{pid}/task/{t}/stat" for t in tasks] + [f"/proc/{pid}/stat"]
            before, t0 = [_cpu_seconds(s) for s in stats], time.time()
            time.sleep(window)  # the window: the logger idles
            after, t1 = [_cpu_seconds(s) for s in stats], time.time()
        finally:
            logger.terminate()
            logger.communicate(timeout=30)
    percent = [100 * (b - a) / (t1 - t0) for a, b in zip(before, after)]
    return {
        "main_thread_percent": percent[0],
        "process_percent": percent[-1],
        # The threads in the order they started: python-can's (main), then those of the
        # library's process: the emulated module's clock (started at load), and the open
        # device's reader and writer.
        "thread_percent": percent[:-1],
        "window_s": t1 - t0,
        "clock_tick_s": 1 / os.sysconf("SC_CLK_TCK"),
    }


def main():
    args = parse_args()
    if not Path(args.library).exists():
        print(f"can_bench: {args.library} not found; build the target talvo_emulated_control")
        return 1
    os.environ["TALVO_EMULATED_MODULES"] = f"{SERIAL:X}"
    # 168,000 frames/s is no CAN bus's rate: the emulated bus keeps to no bit rate.
    os.environ["TALVO_EMULATED_BUS"] = "unlimited"
    import talvo

    talvo.load(args.library)
    talvo.scan()
    control = Control(talvo.library())
    window = 1.0 if args.quick else 3.0

    results = {
        "stream": [
            stream_case("recv loop", control, recv_loop, window),
            stream_case("Notifier, thread", control, notifier_thread, window),
            stream_case("Notifier, asyncio", control, notifier_asyncio, window),
        ],
        "backlog_batch": backlog_case(control, batch=True),
        "backlog_per_frame": backlog_case(control, batch=False),
        "latency": latency_case(window),
        "idle_logger": idle_logger_case(args.library, 3 * window),
    }

    rows = []
    for s in results["stream"]:
        rows.append((
            f"{s['name']}, 168k/s stream", f"{s['taken_frames_per_s']:,.0f} frames/s",
            f"offered {s['offered_frames_per_s']:,.0f}; lost {s['lost_sequence']:,}, "
            f"ring dropped {s['ring_dropped']:,}",
        ))
    for key, label in (("backlog_batch", "batch take"), ("backlog_per_frame", "per frame (before)")):
        b = results[key]
        rows.append((
            f"recv(0) backlog drain, {label}", f"{b['frames_per_s']:,.0f} frames/s",
            f"{b['frames']:,} of {b['waiting']:,} waiting; goal >= {RECV_GOAL:,}",
        ))
    lat = results["latency"]
    rows.append((
        "hand-over latency p50 / p99", f"{lat['p50_ms']:.3f} / {lat['p99_ms']:.3f} ms",
        f"{lat['frames']} frames, one every 5 ms; max {lat['max_ms']:.3f} ms; goal <= "
        f"{LATENCY_GOAL_MS} ms",
    ))
    idle = results["idle_logger"]
    rows.append((
        "idle can.logger, main thread", f"{idle['main_thread_percent']:.3f} % of a core",
        f"goal <= {IDLE_GOAL} %; over {idle['window_s']:.1f} s, clock tick "
        f"{idle['clock_tick_s'] * 1000:.0f} ms",
    ))
    threads = ", ".join(f"{p:.2f}" for p in idle["thread_percent"])
    rows.append((
        "idle can.logger, whole process", f"{idle['process_percent']:.3f} % of a core",
        f"per thread in start order (main, emulator clock, reader, writer): {threads} %",
    ))
    width = [max(len(r[i]) for r in rows) for i in range(2)]
    print("\npython-can on talvo (emulated module, real time, unlimited bus: no bit rate)")
    for name, value, note in rows:
        print(f"  {name:<{width[0]}}  {value:>{width[1]}}  {note}")
    text = json.dumps(results, indent=2)
    print(text)
    if args.json_file:
        Path(args.json_file).write_text(text + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
