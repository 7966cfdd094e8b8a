"""What python-can users set on a talvo bus: bit timing, own messages, bus state, periodic
sending; each either takes effect on the module or is refused with a reason."""

import signal
import subprocess
import sys
import textwrap
import threading
import time

import can
import pytest
import talvo
from conftest import wait_for_frames
from talvo.can_interface import TalvoBus


@pytest.fixture
def fresh():
    """Module C0FFEE with its settings back at their defaults (500 kbit/s, 87.5 %)."""
    with talvo.Device(0xC0FFEE) as device:
        device.reset()
        assert device.get_baud(1) == (500_000, 875)


@pytest.mark.parametrize(
    "settings, baud",
    [
        (dict(bitrate=250_000), (250_000, 875)),
        (dict(bitrate=125_000, sample_point=75), (125_000, 750)),
        (dict(bitrate=1_000_000, sample_point=81.25), (1_000_000, 812)),
        # 1 + 13 + 2 time quanta: the sample point at 14 of 16, 87.5 %.
        (dict(timing=can.BitTiming(bitrate=250_000, tseg1=13, tseg2=2, sjw=1)), (250_000, 875)),
        (dict(timing=can.BitTiming(bitrate=500_000, tseg1=6, tseg2=3, sjw=1)), (500_000, 700)),
        # A bit rate from the clock and the prescaler; the sample point 15 of 20.
        (
            dict(timing=can.BitTiming(f_clock=8_000_000, brp=4, tseg1=14, tseg2=5, sjw=1)),
            (100_000, 750),
        ),
        (dict(timing=can.BitTiming(bitrate=50_000)), (50_000, 875)),  # no segments: kept
        (dict(fd=False, data_bitrate=None), (500_000, 875)),
        # What python-can's can.Bus passes for bitrate=..., tseg1=..., tseg2=...: both.
        (
            dict(bitrate=125_000, timing=can.BitTiming(bitrate=125_000, tseg1=11, tseg2=4)),
            (125_000, 750),
        ),
    ],
)
def test_bit_timing_reaches_the_port(fresh, settings, baud):
    with TalvoBus("C0FFEE:1", **settings) as bus:
        assert bus.device.get_baud(1) == baud
        assert bus.device.get_baud(2) == (500_000, 875)


@pytest.mark.parametrize(
    "settings, reason",
    [
        (dict(bitrate=0), "bitrate 0"),
        (dict(bitrate=-500_000), "bitrate"),
        (dict(bitrate=2_000_000), "bitrate"),
        (dict(bitrate=500_000.5), "bitrate"),
        (dict(bitrate=500_000, sample_point=0.8), "looks like a fraction, give 80"),
        (dict(bitrate=500_000, sample_point=100), "sample_point"),
        (dict(bitrate=500_000, sample_point=30), "sample_point"),
        (dict(sample_point=80), "together with a bitrate"),
        (dict(fd=True), "classic CAN only"),
        (dict(bitrate=500_000, data_bitrate=2_000_000), "classic CAN only"),
        (dict(timing=can.BitTiming(bitrate=125_000, tseg1=13, tseg2=2, nof_samples=3)), "once"),
        (dict(timing=can.BitTiming(tseg1=13, tseg2=2)), "timing"),  # no bit rate at all
        (dict(timing="500k"), "can.BitTiming"),
        (dict(timing=can.BitTiming(bitrate=125_000), bitrate=250_000), "disagree"),
        (
            dict(timing=can.BitTiming(bitrate=125_000, tseg1=13, tseg2=2), sample_point=75),
            "disagree",
        ),
    ],
)
def test_settings_the_module_cannot_take_are_refused(fresh, settings, reason):
    with pytest.raises(can.CanInitializationError, match=reason):
        TalvoBus("C0FFEE:1", **settings)
    with talvo.Device(0xC0FFEE) as device:  # left closed, and unchanged
        assert device.get_baud(1) == (500_000, 875)


def test_own_messages_come_back_as_sent_frames_in_order(fresh):
    with TalvoBus("C0FFEE:1", receive_own_messages=True) as bus1, TalvoBus("C0FFEE:2") as bus2:
        sent = [
            can.Message(arbitration_id=0x100 + i, data=[i], is_extended_id=False) for i in range(3)
        ]
        before = time.time()
        for msg in sent:
            bus1.send(msg)
        echoes = [bus1.recv(timeout=1) for _ in sent]
        assert bus1.recv(timeout=0) is None
        for echo, msg in zip(echoes, sent):
            assert echo is not None and not echo.is_rx, echo
            assert (echo.arbitration_id, echo.data, echo.channel) == (
                msg.arbitration_id, msg.data, "C0FFEE:1"
            )
            assert before <= echo.timestamp <= time.time()
        got = [bus2.recv(timeout=2) for _ in sent]  # the other port got the frames themselves
        assert [m.arbitration_id for m in got] == [0x100, 0x101, 0x102]
        assert all(m.is_rx for m in got)
        assert bus2.recv(timeout=0) is None  # and no echo: it sent nothing


def test_a_frame_the_module_refuses_is_not_echoed(fresh):
    with TalvoBus("C0FFEE:1", receive_own_messages=True) as bus:
        with pytest.raises(can.CanOperationError):
            bus.send(can.Message(arbitration_id=0x800, is_extended_id=False, check=False))
        assert bus.recv(timeout=0) is None


def test_state_is_active_and_only_active_can_be_asked_for(fresh):
    with TalvoBus("C0FFEE:1") as bus:
        assert bus.state is can.BusState.ACTIVE
        bus.state = can.BusState.ACTIVE
        for state in (can.BusState.PASSIVE, can.BusState.ERROR):
            with pytest.raises(NotImplementedError, match="listen-only"):
                bus.state = state
        assert bus.state is can.BusState.ACTIVE


def test_periodic_sending_ends_quietly_with_the_bus(fresh, caplog):
    with TalvoBus("C0FFEE:2") as receiver:
        bus = TalvoBus("C0FFEE:1")
        msg = can.Message(arbitration_id=0x55, data=[1], is_extended_id=False)
        stored = bus.send_periodic(msg, 0.001)
        unstored = bus.send_periodic(msg, 0.001, store_task=False)
        assert receiver.recv(timeout=2) is not None
        bus.shutdown()
        threads = [stored.thread, unstored.thread]
        for thread in threads:
            thread.join(timeout=5)
        assert not any(t.is_alive() for t in threads)
        with pytest.raises(can.CanOperationError, match="shut down"):
            bus.send_periodic(msg, 0.01)
    assert not [r for r in caplog.records if r.levelname in ("ERROR", "CRITICAL")], caplog.text


def test_periodic_send_and_shutdown_race_without_errors(fresh, caplog):
    # Shut down while the task sends as fast as it can, many times over: the task must never
    # reach a closed device.
    msg = can.Message(arbitration_id=0x66, is_extended_id=False)
    for _ in range(20):
        bus = TalvoBus("C0FFEE:1")
        task = bus.send_periodic(msg, 0.0001, store_task=False)
        # The scenario: shut down while the task is running, once it has sent.
        wait_for_frames(bus.device, 2, 1)
        bus.shutdown()
        task.thread.join(timeout=5)
    assert not [r for r in caplog.records if r.levelname in ("ERROR", "CRITICAL")], caplog.text


SENDER = textwrap.dedent(
    """
    import runpy, sys, threading, time
    import can
    from talvo import can_interface

    def send_when_logging():
        # The logger's bus on port 2 opens first. It claims the port before it sets the bit
        # rate and clears what the port heard, and nothing outside tells when it is done: so
        # the frame goes out again every 50 ms until the test has seen it and ends the logger.
        while 2 not in getattr(can_interface._modules.get(1), "ports", ()):
            time.sleep(0.01)
        with can_interface.TalvoBus("1:1") as bus:
            for _ in range(600):
                bus.send(can.Message(arbitration_id=0x321, data=[0xAB], is_extended_id=False))
                time.sleep(0.05)

    threading.Thread(target=send_when_logging, daemon=True).start()
    sys.argv = ["can.logger"] + sys.argv[1:]
    runpy.run_module("can.logger", run_name="__main__")
    """
)


def _logger(env, *args):
    return subprocess.Popen(
        [sys.executable, "-c", SENDER, "-i", "talvo", "-c", "1:2", *args],
        env={**env, "PYTHONUNBUFFERED": "1"}, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True,
    )


def _wait_for_line(process, text, timeout=30):
    lines = []
    timer = threading.Timer(timeout, process.kill)
    timer.start()
    try:
        for line in process.stdout:
            lines.append(line)
            if text in line:
                return lines
    finally:
        timer.cancel()
    pytest.fail(f"no line with {text!r}; stdout: {''.join(lines)} stderr: {process.stderr.read()}")


@pytest.mark.parametrize("flags", [[], ["--active"], ["--bitrate", "250000"]])
def test_can_logger_logs_a_frame(can_env, flags):
    logger = _logger(can_env, *flags)
    try:
        lines = _wait_for_line(logger, "ID: 0321")
        assert any("Connected to TalvoBus" in line for line in lines), lines
    finally:
        logger.send_signal(signal.SIGINT)
        _, err = logger.communicate(timeout=30)
    assert logger.returncode == 0, err
    assert "Traceback" not in err, err


def test_can_logger_passive_is_refused_with_the_reason(can_env):
    # The module has no listen-only mode: logging "passively" while the port acknowledges
    # frames would be a lie, so the logger stops before it logs anything.
    logger = _logger(can_env, "--passive")
    out, err = logger.communicate(timeout=60)
    assert logger.returncode != 0
    assert "no listen-only mode" in err, err
    assert "Can Logger" not in out


def test_can_bus_takes_segment_settings_as_python_can_passes_them(can_env):
    script = textwrap.dedent(
        """
        import can
        with can.Bus(interface="talvo", channel="1:2", bitrate=250000, tseg1=13, tseg2=2,
                     sjw=1) as bus:
            print(*bus.device.get_baud(2))
        """
    )
    result = subprocess.run(
        [sys.executable, "-c", script], env=can_env, capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["250000", "875"]
