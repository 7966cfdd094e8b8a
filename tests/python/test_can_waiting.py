"""The python-can bus on the extension calls: it waits instead of polling, hands its
descriptor to asyncio, stamps frames with the host's read time, drains before it closes and
reports an unplug."""

import asyncio
import time

import can
import pytest
import talvo
from conftest import in_thread
from talvo.can_interface import TalvoBus

pytestmark = pytest.mark.skipif(
    not talvo.has_extensions(), reason="the library is built without the extensions"
)


@pytest.fixture
def buses():
    with talvo.Device(0xC0FFEE) as device:
        device.reset()
    with TalvoBus("C0FFEE:1") as bus1, TalvoBus("C0FFEE:2") as bus2:
        yield bus1, bus2


def _frames(n, can_id=0x100):
    return [
        can.Message(arbitration_id=can_id, data=i.to_bytes(2, "little"), is_extended_id=False)
        for i in range(n)
    ]


def test_notifier_on_asyncio_watches_the_descriptor_without_a_thread(buses):
    bus1, bus2 = buses
    # More than one batch of the library's take: the bus's own queue must keep the loop coming.
    sent = _frames(600)

    async def main():
        reader = can.AsyncBufferedReader()
        notifier = can.Notifier(bus2, [reader], loop=asyncio.get_running_loop())
        try:
            readers = list(notifier._readers)
            for msg in sent:
                bus1.send(msg, timeout=5)
            got = [await asyncio.wait_for(reader.get_message(), 10) for _ in sent]
        finally:
            notifier.stop()
        return readers, got

    readers, got = asyncio.run(main())
    assert readers == [bus2.fileno()]  # a descriptor, no reader thread
    assert [bytes(m.data) for m in got] == [bytes(m.data) for m in sent]


def test_a_waiting_recv_wakes_on_a_frame(buses):
    bus1, bus2 = buses
    thread, result = in_thread(bus2.recv, timeout=None)
    time.sleep(0.05)  # the scenario: the frame comes while recv waits
    bus1.send(_frames(1, 0x222)[0])
    thread.join(timeout=10)
    assert result.get("value") is not None, result
    assert result["value"].arbitration_id == 0x222


def test_a_waiting_recv_wakes_on_an_own_message():
    with TalvoBus("BEEF:1", receive_own_messages=True) as bus:
        thread, result = in_thread(bus.recv, timeout=30)
        time.sleep(0.05)  # the scenario: the bus sends while another thread waits
        bus.send(_frames(1, 0x333)[0])
        thread.join(timeout=10)
        assert result.get("value") is not None, result
        assert not result["value"].is_rx and result["seconds"] < 10


def test_shutdown_ends_a_waiting_recv():
    bus = TalvoBus("BEEF:2")
    thread, result = in_thread(bus.recv, timeout=30)
    time.sleep(0.05)  # the scenario: shut down while another thread waits
    bus.shutdown()
    thread.join(timeout=10)
    assert not thread.is_alive()
    assert isinstance(result.get("error"), can.CanOperationError), result


def test_a_backlog_keeps_the_times_its_frames_arrived(buses):
    bus1, bus2 = buses
    windows = []
    for i, msg in enumerate(_frames(5)):
        before = time.time()
        bus1.send(msg)
        deadline = time.monotonic() + 5
        while bus2.device.rx_count(2) < i + 1:  # arrived in the library, not yet read
            assert time.monotonic() < deadline, f"frame {i} did not arrive"
            time.sleep(0.001)
        windows.append((before, time.time()))
        time.sleep(0.1)  # the scenario: frames 100 ms apart
    time.sleep(0.3)  # and read well after
    got = [bus2.recv(timeout=0) for _ in windows]
    for msg, (before, arrived) in zip(got, windows):
        assert before <= msg.timestamp <= arrived, (msg.timestamp, before, arrived)


def test_shutdown_writes_every_queued_frame_before_the_module_closes():
    with talvo.Device(0x1) as device:
        device.reset()  # the module's counters at 0
    bus = TalvoBus("1:1")
    for msg in _frames(300):
        bus.send(msg, timeout=5)
    bus.shutdown()
    with talvo.Device(0x1) as device:
        assert device.get_status(1).value2 == 300  # the frames the module put on the bus


@pytest.fixture
def module7(control):
    with talvo.Device(0x7) as device:
        device.reset()
    yield control
    control.plug_in(0x7)


def test_unplug_raises_in_recv_and_send_after_the_frames_that_came_before(module7):
    with TalvoBus("7:1") as bus1, TalvoBus("7:2") as bus2:
        for msg in _frames(3):
            bus1.send(msg)
        deadline = time.monotonic() + 5
        while bus2.device.rx_count(2) < 3:
            assert time.monotonic() < deadline, "the frames did not arrive"
            time.sleep(0.001)
        assert bus2.state is can.BusState.ACTIVE
        thread, result = in_thread(bus1.recv, timeout=30)
        time.sleep(0.05)  # the scenario: unplugged while a recv waits
        module7.unplug(0x7)
        thread.join(timeout=10)
        assert isinstance(result.get("error"), can.CanOperationError), result
        assert "unplugged" in str(result["error"])
        assert [bus2.recv(timeout=0).data[0] for _ in range(3)] == [0, 1, 2]
        with pytest.raises(can.CanOperationError, match="unplugged"):
            bus2.recv(timeout=1)
        with pytest.raises(can.CanOperationError, match="unplugged"):
            bus1.send(_frames(1)[0])
        assert bus1.state is can.BusState.ERROR


def test_without_the_extensions_the_bus_polls_and_has_no_descriptor(monkeypatch):
    # A library built with TALVO_EXTENSIONS=OFF: the 38 calls only.
    monkeypatch.setattr("talvo.can_interface.has_extensions", lambda: False)
    with talvo.Device(0xC0FFEE) as device:
        device.reset()
    with TalvoBus("C0FFEE:1") as bus1, TalvoBus("C0FFEE:2", receive_own_messages=True) as bus2:
        with pytest.raises(NotImplementedError):
            bus2.fileno()
        reader = can.BufferedReader()
        notifier = can.Notifier(bus2, [reader], timeout=0.05)  # falls back to its thread
        try:
            bus1.send(_frames(1, 0x444)[0])
            got = reader.get_message(timeout=5)
            bus2.send(_frames(1, 0x445)[0])
            echo = reader.get_message(timeout=5)
        finally:
            notifier.stop()
        assert got is not None and got.arbitration_id == 0x444 and got.is_rx
        assert echo is not None and echo.arbitration_id == 0x445 and not echo.is_rx
        assert bus2.state is can.BusState.ACTIVE
