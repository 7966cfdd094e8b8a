"""The tests run against libtalvo-emulated.so, named by TALVO_EMULATED_LIBRARY."""

import os
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bindings" / "python"))

# The emulated modules, read by the library when it loads: one more than it can open at once.
SERIALS = [0xC0FFEE, 0xBEEF, 0x1, 0x2, 0x3, 0x4, 0x5, 0x6, 0x7]
os.environ["TALVO_EMULATED_MODULES"] = ",".join(f"{s:X}" for s in SERIALS)

import talvo  # noqa: E402


def pytest_configure(config):
    path = os.environ.get("TALVO_EMULATED_LIBRARY")
    if not path:
        raise pytest.UsageError("set TALVO_EMULATED_LIBRARY to the path of libtalvo-emulated.so")
    talvo.load(path)
    talvo.scan()


@pytest.fixture
def dev():
    """The module C0FFEE, open, with its settings back at their defaults: the emulated module
    keeps them from one open to the next."""
    with talvo.Device(0xC0FFEE) as device:
        device.reset()
        yield device


def wait_for_frames(device, port, count, timeout=10.0):
    deadline = time.monotonic() + timeout
    while device.rx_count(port) < count:
        assert time.monotonic() < deadline, f"{count} frames did not arrive on port {port}"
        time.sleep(0.001)
