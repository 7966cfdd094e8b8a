"""The package's face on the extension calls: waiting, the port's descriptor, the batch take
with host stamps, counters, the device's state, the drain and the scan report."""

import ctypes
import re
import select
import time

import pytest
import talvo
from conftest import ROOT, in_thread, wait_for_frames
from talvo import _library

pytestmark = pytest.mark.skipif(
    not talvo.has_extensions(), reason="the library is built without the extensions"
)

_C_TYPES = {
    "uint8_t": ctypes.c_uint8,
    "uint16_t": ctypes.c_uint16,
    "uint32_t": ctypes.c_uint32,
    "int32_t": ctypes.c_int32,
    "uint64_t": ctypes.c_uint64,
    "int64_t": ctypes.c_int64,
    "char": ctypes.c_char,
}
HEADER = (ROOT / "include" / "talvo_ex.h").read_text()


def _ctype(declaration, structs):
    text = declaration.replace("const ", "").strip()
    if text.replace(" ", "") == "char*":  # a C string, as ctypes reads it
        return ctypes.c_char_p
    base = re.match(r"(\w+)", text).group(1)
    if base == "void":
        return None
    if base == "TALVO_ExHandle":
        target = ctypes.c_ssize_t
    else:
        target = structs.get(base) or _C_TYPES[base]
    return ctypes.POINTER(target) if "*" in text else target


STRUCTS = {
    "TALVO_ExFrame": _library.ExFrame,
    "TALVO_ExClock": _library.ExClock,
    "TALVO_ExCounters": _library.ExCounters,
    "TALVO_ExDeviceState": _library.ExDeviceState,
    "TALVO_ExSkip": _library.ExSkip,
}


def test_prototypes_are_the_extension_header_functions_with_their_exact_types():
    declared = {}
    for result, name, params in re.findall(
        r"TALVO_API\s+((?:const\s+)?\w+\s*\*?)\s*(TALVO_Ex\w+)\(([^)]*)\);", HEADER
    ):
        args = [] if params.strip() == "void" else [_ctype(p, STRUCTS) for p in params.split(",")]
        declared[name] = (_ctype(result, STRUCTS), args)
    assert talvo.EX_PROTOTYPES == declared
    library = talvo.library()
    for name, (result, args) in declared.items():
        assert getattr(library, name).restype is result, name
        assert getattr(library, name).argtypes == args, name


@pytest.mark.parametrize("name", sorted(STRUCTS))
def test_structs_have_the_header_layout(name):
    body = re.search(r"typedef struct %s \{(.*?)\} %s;" % (name, name), HEADER, re.S).group(1)
    body = re.sub(r"/\*.*?\*/", "", body, flags=re.S)
    fields = []
    for ctype, field, count in re.findall(r"(\w+)\s+(\w+)(?:\[(\d+)\])?;", body):
        t = _C_TYPES[ctype]
        fields.append((field, t * int(count) if count else t))
    got = [(f, t) for f, t in STRUCTS[name]._fields_]
    assert [f for f, _ in got] == [f for f, _ in fields]
    for (field, want), (_, have) in zip(fields, got):
        assert ctypes.sizeof(want) == ctypes.sizeof(have) and getattr(
            want, "_type_", want
        ) == getattr(have, "_type_", have), field


@pytest.fixture
def pair():
    """Module C0FFEE reset, and a frame sender onto its port 2 (frames sent on port 1)."""
    with talvo.Device(0xC0FFEE) as device:
        device.reset()
        yield device


def _wait_until(condition, what, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.001)


def test_wait_only_looks_with_timeout_zero_and_names_the_ready_ports(pair):
    assert pair.wait_rx(3, 0) == (talvo.WAKE_TIMEOUT, 0)
    pair.send(1, 0x10, b"\x01")
    wait_for_frames(pair, 2, 1)
    assert pair.wait_rx(3, 0) == (talvo.WAKE_FRAMES, 2)
    assert pair.wait_rx(1, 0) == (talvo.WAKE_TIMEOUT, 0)  # only the ports asked about
    with pytest.raises(talvo.PortError):
        pair.wait_rx(4, 0)


def test_wait_sleeps_its_timeout_when_nothing_comes(pair):
    start = time.monotonic()
    assert pair.wait_rx(3, 0.05).reason == talvo.WAKE_TIMEOUT
    assert time.monotonic() - start >= 0.05


def test_wait_in_another_thread_wakes_on_a_frame(pair):
    thread, result = in_thread(pair.wait_rx, 2, 10.0)
    time.sleep(0.05)  # the scenario: the frame comes while the thread waits
    pair.send(1, 0x11, b"\x02")
    thread.join(timeout=10)
    assert result.get("value") == (talvo.WAKE_FRAMES, 2), result
    assert result["seconds"] < 5  # woken by the frame, not by the timeout


def test_wait_in_another_thread_ends_when_the_device_closes():
    # A thread slow to start may reach its wait only after the close, and is then told the
    # device is not open: that round did not show the scenario, so it is played again.
    for _ in range(20):
        device = talvo.Device(0xBEEF)
        thread, result = in_thread(device.wait_rx, 3, 10.0)
        time.sleep(0.05)  # the scenario: closed while the thread waits
        device.close()
        thread.join(timeout=10)
        assert not thread.is_alive()
        if not isinstance(result.get("error"), talvo.NotOpenError):
            break
    assert result.get("value") == (talvo.WAKE_CLOSED, 0), result


def _readable(fd):
    return bool(select.select([fd], [], [], 0)[0])


def test_descriptor_is_readable_exactly_while_frames_wait(pair):
    fd = pair.rx_handle(2)
    assert fd == pair.rx_handle(2) and fd != pair.rx_handle(1)
    assert not _readable(fd)
    for i in range(30):
        pair.send(1, 0x20, bytes([i]))
    wait_for_frames(pair, 2, 30)
    assert select.select([fd], [], [], 5)[0] == [fd]
    assert len(pair.take_rx(2, 10)) == 10  # partial take: still readable
    assert _readable(fd)
    assert pair.recv(2) is not None  # the 38-call take counts too
    assert len(pair.take_rx(2, 100)) == 19
    assert not _readable(fd)
    pair.send(1, 0x21)
    assert select.select([fd], [], [], 5)[0] == [fd]
    pair.clear_rx(2)
    assert not _readable(fd)


def test_batch_take_keeps_order_data_and_stamps_between_the_reads(pair):
    before = time.monotonic_ns()  # CLOCK_MONOTONIC, the clock of the stamps on Linux
    sent = [(0x100 + i, bytes([i] * (i % 9))) for i in range(60)]
    for can_id, data in sent:
        pair.send(1, can_id, data)
    pair.send(1, 0x1ABCDEF, extended=True, remote=True, dlc=4)
    wait_for_frames(pair, 2, len(sent) + 1)
    after = time.monotonic_ns()
    frames = pair.take_rx(2, 50) + pair.take_rx(2, 50)
    assert [(f.can_id, f.data) for f in frames[:-1]] == sent
    last = frames[-1]
    assert (last.can_id, last.extended, last.remote, last.dlc, last.data) == (
        0x1ABCDEF, True, True, 4, b"\0\0\0\0"
    )
    stamps = [f.host_time_ns for f in frames]
    assert stamps == sorted(stamps)
    assert before <= stamps[0] and stamps[-1] <= after
    assert [f.trailer_word2 for f in frames] == list(range(len(frames)))  # the port's counter
    assert pair.take_rx(2) == []


def test_clock_offset_turns_host_stamps_into_wall_time():
    clock = talvo.clock()
    assert clock.wall_time_ns - clock.host_time_ns == clock.offset_ns
    assert abs(clock.wall_time_ns / 1e9 - time.time()) < 5
    assert abs(talvo.wall_time(time.monotonic_ns()) - time.time()) < 0.5


def test_counters_count_frames_both_ways_and_reports(pair):
    for i in range(40):
        pair.send(1, 0x30, bytes([i]))
    pair.drain_tx(1, 5)
    wait_for_frames(pair, 2, 40)
    port1, port2 = pair.counters(1), pair.counters(2)
    assert (port1.tx_frames_accepted, port1.tx_frames_sent, port1.tx_frames_lost) == (40, 40, 0)
    assert (port2.rx_frames_stored, port2.rx_frames_dropped, port2.tx_frames_accepted) == (40, 0, 0)
    assert port1.reports_written == port2.reports_written >= 2  # device-wide: reset and frames
    assert (port1.write_errors, port1.read_errors, port1.exchange_timeouts) == (0, 0, 0)


RING = 102_399  # frames one receive ring holds


def test_counters_tell_frames_dropped_by_a_full_ring(pair, control):
    control.stream(0xC0FFEE, 2, RING + 1000)
    _wait_until(
        lambda: sum(pair.counters(2)[:2]) >= RING + 1000, "the streamed frames did not arrive"
    )
    counters = pair.counters(2)
    # A packet that does not fit is dropped whole: the ring ends a few frames short of full.
    assert counters.rx_frames_stored == pair.rx_count(2) > RING - 21
    assert counters.rx_frames_stored + counters.rx_frames_dropped == RING + 1000


def test_drain_returns_once_every_frame_is_written(pair):
    for i in range(127):
        pair.send(2, 0x40, bytes([i]))
    pair.drain_tx(2, 10)
    assert pair.counters(2).tx_frames_sent == 127
    pair.drain_tx(3, 0)  # drained already: at once


@pytest.fixture
def unpluggable(control):
    """Module 7, open; plugged back in afterwards (its old handle stays dead)."""
    device = talvo.Device(0x7)
    yield device
    device.close()
    control.plug_in(0x7)


def test_unplug_shows_in_state_wait_descriptor_and_drain(unpluggable, control):
    device = unpluggable
    assert device.state().present and device.state().reason == 0
    fd = device.rx_handle(1)
    thread, result = in_thread(device.wait_rx, 3, 10.0)
    time.sleep(0.05)  # the scenario: unplugged while the thread waits
    control.unplug(0x7)
    thread.join(timeout=10)
    assert result.get("value") == (talvo.WAKE_UNPLUGGED, 0), result
    state = device.state()
    assert (state.state, talvo.REASONS[state.reason]) == (talvo.STATE_UNPLUGGED, "gone")
    assert state.since_ns > 0
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    assert poller.poll(5000)[0][1] & select.POLLHUP
    device.drain_tx(3, 1)  # nothing to send: drained
    try:
        device.send(1, 0x50)
    except talvo.WriteFailedError:
        pass  # queued all the same
    with pytest.raises(talvo.UnpluggedError):
        device.drain_tx(3, 1)


def test_scan_report_names_the_interfaces_passed_over_and_why(control):
    vendor, product = control.usb_ids()
    control.add_interface(0x1234, 0x5678, 0xFF00, 1)  # another vendor's device
    control.add_interface(vendor, product, 0x0001, 6)  # the converter's keyboard collection
    control.add_interface(vendor, product, 0xFF00, 1, held_by=4321)  # a converter in use
    listed = talvo.scan()
    skips = talvo.scan_skips()
    assert 0xABCD not in {d.serial for d in listed} and len(listed) == 9
    by_reason = {s.why: s for s in skips}
    assert set(by_reason) == {"another vendor or product", "another collection", "in use"}
    other = by_reason["another vendor or product"]
    assert (other.vendor_id, other.product_id) == (0x1234, 0x5678)
    assert "1234" in other.path.lower() and "5678" in other.path.lower()
    collection = by_reason["another collection"]
    assert (collection.usage_page, collection.usage) == (0x0001, 6)
    assert by_reason["in use"].pid == 4321


def test_error_messages_are_the_library_s_own_texts():
    # The texts are the library's (one table for the C header, the CLI and this package).
    assert str(talvo.error_for(0x10101, "TALVO_GetCANBaudSP")) == (
        "TALVO_GetCANBaudSP: TALVO_ErrPort (0x10101): the port is neither 1 nor 2"
    )
    assert talvo.error_for(0x1000B).description == "the slot of the device number is not open"
    module = talvo.error_for(4, "TALVO_GetFwVer")
    assert module.description == talvo.error_for(0x7F, "TALVO_GetFwVer").description != ""
    assert "enumeration" in talvo.error_for(4, "TALVO_ScanDevice").description
    assert str(talvo.error_for(0x10004)) == "library error 0x10004 (0x10004)"
