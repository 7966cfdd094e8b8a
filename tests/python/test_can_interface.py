"""The python-can interface against the emulated modules."""

import itertools
import os
import subprocess
import sys
import textwrap
import time
import tomllib

import can
import pytest
import talvo
from conftest import ROOT, wait_for_frames
from talvo.can_interface import TalvoBus, _ModuleClock


@pytest.fixture
def buses():
    """Both ports of module C0FFEE as buses, at 250 kbit/s; port 2 at an 80 % sample point."""
    with talvo.Device(0xC0FFEE) as device:
        device.reset()  # settings back at their defaults
    with TalvoBus("C0FFEE:1", bitrate=250_000) as bus1, TalvoBus(
        "c0ffee:2", bitrate=250_000, sample_point=80.0
    ) as bus2:
        yield bus1, bus2


MESSAGES = [
    can.Message(arbitration_id=0x123, data=[1, 2, 3], is_extended_id=False),
    can.Message(arbitration_id=0x1ABCDEF0, data=bytes(range(8)), is_extended_id=True),
    can.Message(arbitration_id=0x7FF, is_remote_frame=True, dlc=5, is_extended_id=False),
    can.Message(arbitration_id=0x0, data=b"", is_extended_id=False),
]


def _same_frame(received, sent):
    return (
        received.arbitration_id == sent.arbitration_id
        and received.is_extended_id == sent.is_extended_id
        and received.is_remote_frame == sent.is_remote_frame
        and received.dlc == sent.dlc
        and received.data == sent.data
    )


def test_bitrate_and_sample_point_reach_the_ports(buses):
    bus1, bus2 = buses
    assert bus1.device is bus2.device
    assert bus1.device.get_baud(1) == (250_000, 875)  # the sample point kept
    assert bus1.device.get_baud(2) == (250_000, 800)
    assert (bus1.channel, bus2.channel) == ("C0FFEE:1", "C0FFEE:2")


def test_send_on_port_1_receive_on_port_2(buses):
    bus1, bus2 = buses
    before = time.time()
    for msg in MESSAGES:
        bus1.send(msg)
    received = [bus2.recv(timeout=2) for _ in MESSAGES]
    after = time.time()
    assert all(r is not None for r in received)
    for got, sent in zip(received, MESSAGES):
        assert _same_frame(got, sent), (got, sent)
        assert got.channel == "C0FFEE:2" and got.is_rx
    stamps = [r.timestamp for r in received]
    assert stamps == sorted(stamps)
    assert before <= stamps[0] and stamps[-1] <= after
    assert bus1.recv(timeout=0) is None  # a bus does not hear its own frames


def test_recv_waits_for_its_timeout(buses):
    _, bus2 = buses
    start = time.monotonic()
    assert bus2.recv(timeout=0.05) is None
    assert time.monotonic() - start >= 0.05


def test_iteration_yields_messages_in_order(buses):
    bus1, bus2 = buses
    sent = [can.Message(arbitration_id=i, data=[i], is_extended_id=False) for i in range(3)]
    for msg in sent:
        bus2.send(msg)
    wait_for_frames(bus1.device, 1, 3)  # iteration itself never gives up
    for got, msg in zip(itertools.islice(bus1, 3), sent):
        assert _same_frame(got, msg)


def test_software_filters_apply(buses):
    bus1, bus2 = buses
    bus2.set_filters([{"can_id": 0x200, "can_mask": 0x7FF, "extended": False}])
    for can_id in (0x100, 0x200):
        bus1.send(can.Message(arbitration_id=can_id, is_extended_id=False))
    assert bus2.recv(timeout=2).arbitration_id == 0x200
    assert bus2.recv(timeout=0.05) is None


def test_notifier_hands_frames_to_listeners(buses):
    bus1, bus2 = buses
    reader = can.BufferedReader()
    notifier = can.Notifier(bus2, [reader], timeout=0.05)
    try:
        bus1.send(MESSAGES[1])
        got = reader.get_message(timeout=2)
    finally:
        notifier.stop()
    assert got is not None and _same_frame(got, MESSAGES[1])


def test_send_retries_while_the_transmit_ring_is_full(buses, monkeypatch):
    bus1, _ = buses
    tries = []

    def full_twice(*args, **kwargs):
        tries.append(args)
        if len(tries) <= 2:
            raise talvo.TxFullError(talvo.Status.ErrTxFull, "TALVO_SetCANTxMsg")

    monkeypatch.setattr(bus1.device, "send", full_twice)
    bus1.send(MESSAGES[0], timeout=1)
    assert len(tries) == 3

    def always_full(*args, **kwargs):
        raise talvo.TxFullError(talvo.Status.ErrTxFull, "TALVO_SetCANTxMsg")

    monkeypatch.setattr(bus1.device, "send", always_full)
    start = time.monotonic()
    with pytest.raises(can.CanTimeoutError):
        bus1.send(MESSAGES[0], timeout=0.02)
    assert time.monotonic() - start >= 0.02


@pytest.mark.parametrize("channel", ["C0FFEE", "C0FFEE:3", "nonsense:1", "12345678:1", ""])
def test_bad_channels_are_refused(channel):
    with pytest.raises(can.CanInitializationError, match="channel|12345678"):
        TalvoBus(channel)


def test_a_port_opens_as_one_bus_and_the_module_closes_with_the_last(buses):
    bus1, bus2 = buses
    with pytest.raises(can.CanInitializationError):
        TalvoBus("C0FFEE:1")
    bus1.shutdown()
    bus1.shutdown()
    with pytest.raises(talvo.ModuleInUseError):
        talvo.Device(0xC0FFEE)  # still open for port 2
    bus2.shutdown()
    with talvo.Device(0xC0FFEE):
        pass
    with pytest.raises(can.CanOperationError):
        bus2.send(MESSAGES[0])


def test_available_configs_name_both_ports_of_every_module():
    channels = {c["channel"] for c in TalvoBus._detect_available_configs()}
    assert {"C0FFEE:1", "C0FFEE:2", "BEEF:1", "7:2"} <= channels


def test_entry_point_makes_the_interface_known_to_python_can(tmp_path):
    # What installing the package registers, from pyproject.toml, in a minimal distribution.
    project = tomllib.loads((ROOT / "bindings" / "python" / "pyproject.toml").read_text())
    points = project["project"]["entry-points"]["can.interface"]
    info = tmp_path / "talvo-2.0.0.dist-info"
    info.mkdir()
    (info / "METADATA").write_text("Metadata-Version: 2.1\nName: talvo\nVersion: 2.0.0\n")
    lines = "".join(f"{name} = {target}\n" for name, target in points.items())
    (info / "entry_points.txt").write_text("[can.interface]\n" + lines)
    script = textwrap.dedent(
        """
        import can
        with can.Bus(interface="talvo", channel="1:1") as bus:
            print(type(bus).__module__, type(bus).__name__, bus.channel)
        """
    )
    env = dict(os.environ)
    env.update(
        PYTHONPATH=os.pathsep.join([str(tmp_path), str(ROOT / "bindings" / "python")]),
        TALVO_LIBRARY=os.environ["TALVO_EMULATED_LIBRARY"],
        TALVO_EMULATED_MODULES="1",
    )
    result = subprocess.run(
        [sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["talvo.can_interface", "TalvoBus", "1:1"]


US = 1_000_000
WRAP = 1 << 32


# (module stamp in µs, host time when read) in reading order, and the stamps expected.
@pytest.mark.parametrize(
    "reads, expected",
    [
        # The first frame fixes the offset; later ones follow the module's clock.
        ([(5 * US, 100.0), (6 * US, 101.5)], [100.0, 101.0]),
        # Across the 32-bit wrap.
        ([(WRAP - US, 100.0), (US, 102.0)], [100.0, 102.0]),
        # An hour and a half of silence: the host's clock tells one wrap has passed.
        ([(US, 100.0), (2 * US, 100.0 + 5400)], [100.0, 101.0 + WRAP / US]),
        # A frame of the other port read after a later one: a small step back.
        ([(10 * US, 100.0), (9 * US, 100.0)], [100.0, 99.0]),
        # Never later than read: the offset comes down to the quicker delivery.
        ([(5 * US, 100.0), (7 * US, 101.0), (8 * US, 102.0)], [100.0, 101.0, 102.0]),
    ],
    ids=["follows", "wrap", "long silence", "step back", "clamped"],
)
def test_module_clock_maps_stamps_to_host_time(reads, expected):
    clock = _ModuleClock()
    got = [clock.timestamp(raw, now=now) for raw, now in reads]
    assert got == pytest.approx(expected, abs=1e-6)
