"""The tests run against libtalvo-emulated.so, named by TALVO_EMULATED_LIBRARY."""

import ctypes
import os
import sys
import threading
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bindings" / "python"))

# The emulated modules, read by the library when it loads: one more than it can open at once.
SERIALS = [0xC0FFEE, 0xBEEF, 0x1, 0x2, 0x3, 0x4, 0x5, 0x6, 0x7]
os.environ["TALVO_EMULATED_MODULES"] = ",".join(f"{s:X}" for s in SERIALS)
# The bindings are under test, not the bus: frames pass as fast as the host sends them.
os.environ["TALVO_EMULATED_BUS"] = "unlimited"

import talvo  # noqa: E402


def pytest_configure(config):
    path = os.environ.get("TALVO_EMULATED_LIBRARY")
    if not path:
        raise pytest.UsageError("set TALVO_EMULATED_LIBRARY to the path of libtalvo-emulated.so")
    # libtalvo-emulated-control.so, when given, is the same library with controls of its
    # modules (traffic, unplug); the programs the tests start use libtalvo-emulated.so.
    talvo.load(os.environ.get("TALVO_CONTROL_LIBRARY") or path)
    talvo.scan()


class Control:
    """The talvo_control_ calls of libtalvo-emulated-control.so on the loaded library."""

    def __init__(self, lib):
        self._lib = lib
        for name in ("traffic", "stream", "present"):
            getattr(lib, f"talvo_control_{name}").argtypes = [ctypes.c_uint32, ctypes.c_int,
                                                               ctypes.c_uint32]
        lib.talvo_control_present.argtypes = [ctypes.c_uint32, ctypes.c_int]
        lib.talvo_control_next_sequence.argtypes = [ctypes.c_uint32, ctypes.c_int]
        lib.talvo_control_next_sequence.restype = ctypes.c_uint32

    def traffic(self, serial, port, rate):
        assert self._lib.talvo_control_traffic(serial, port, rate) == 0

    def stream(self, serial, port, count):
        assert self._lib.talvo_control_stream(serial, port, count) == 0

    def next_sequence(self, serial, port):
        return self._lib.talvo_control_next_sequence(serial, port)

    def add_interface(self, vendor_id, product_id, usage_page, usage, held_by=None):
        """An HID interface with no module behind it; held_by: the PID of a program that
        holds it open (0: one the system does not name)."""
        self._lib.talvo_control_add_interface.argtypes = [ctypes.c_uint16] * 4 + [
            ctypes.c_int, ctypes.c_uint32
        ]
        self._lib.talvo_control_add_interface(
            vendor_id, product_id, usage_page, usage, held_by is not None, held_by or 0
        )

    def usb_ids(self):
        self._lib.talvo_control_usb_ids.restype = ctypes.c_uint32
        ids = self._lib.talvo_control_usb_ids()
        return ids >> 16, ids & 0xFFFF

    def unplug(self, serial):
        assert self._lib.talvo_control_present(serial, 0) == 0

    def plug_in(self, serial):
        assert self._lib.talvo_control_present(serial, 1) == 0


@pytest.fixture(scope="session")
def control():
    lib = talvo.library()
    if not hasattr(lib, "talvo_control_traffic"):
        pytest.skip("needs libtalvo-emulated-control.so (TALVO_CONTROL_LIBRARY)")
    return Control(lib)


@pytest.fixture
def dev():
    """The module C0FFEE, open, with its settings back at their defaults: the emulated module
    keeps them from one open to the next."""
    with talvo.Device(0xC0FFEE) as device:
        device.reset()
        yield device


def in_thread(function, *args, **kwargs):
    """Runs function(*args, **kwargs) on a thread of its own; the dict gets its "value" or
    "error" and "seconds", once the thread has ended."""
    result = {}

    def run():
        start = time.monotonic()
        try:
            result["value"] = function(*args, **kwargs)
        except Exception as error:  # handed to the test
            result["error"] = error
        result["seconds"] = time.monotonic() - start

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, result


def wait_for_frames(device, port, count, timeout=10.0):
    deadline = time.monotonic() + timeout
    while device.rx_count(port) < count:
        assert time.monotonic() < deadline, f"{count} frames did not arrive on port {port}"
        time.sleep(0.001)


@pytest.fixture
def can_env(tmp_path):
    """The environment of a program that finds the interface as `interface="talvo"` through
    the entry point that installing the package registers, declared in a minimal distribution,
    with the emulated module 1."""
    import tomllib

    project = tomllib.loads((ROOT / "bindings" / "python" / "pyproject.toml").read_text())
    points = project["project"]["entry-points"]["can.interface"]
    info = tmp_path / "talvo-2.0.0.dist-info"
    info.mkdir()
    (info / "METADATA").write_text("Metadata-Version: 2.1\nName: talvo\nVersion: 2.0.0\n")
    lines = "".join(f"{name} = {target}\n" for name, target in points.items())
    (info / "entry_points.txt").write_text("[can.interface]\n" + lines)
    env = dict(os.environ)
    env.update(
        PYTHONPATH=os.pathsep.join([str(tmp_path), str(ROOT / "bindings" / "python")]),
        TALVO_LIBRARY=os.environ["TALVO_EMULATED_LIBRARY"],
        TALVO_EMULATED_MODULES="1",
        PYTHONWARNINGS="ignore::DeprecationWarning",
    )
    return env
