"""Discovery and the open module: a Pythonic face on the C calls."""

from __future__ import annotations

import ctypes
import math
import operator
import threading
from collections.abc import Iterable
from ctypes import byref, c_uint8, c_uint16, c_uint32
from typing import NamedTuple

from ._library import ExClock, ExCounters, ExDeviceState, ExFrame, ExSkip, library
from .errors import NotListedError, NotOpenError, RxEmptyError, Status, check

# The library's scan, list, open and close change its device table without a lock and must run
# one at a time; this lock makes that so for every thread of a Python program.
_table_lock = threading.RLock()

_MAX_LIST_IDS = 126  # the most identifiers one list reply can carry


class DeviceInfo(NamedTuple):
    """One listed module."""

    product_id: int
    serial: int


class Frame(NamedTuple):
    """A received CAN frame.

    ``data`` holds ``min(dlc, 8)`` bytes. The library passes the last three fields from the
    module unchanged; the emulated module puts the frame's source in ``dlc_word_high_byte``,
    its reception time in microseconds (low 32 bits) in ``trailer_word1`` and the port's
    frame counter in ``trailer_word2``.
    """

    can_id: int
    data: bytes
    dlc: int
    extended: bool
    remote: bool
    dlc_word_high_byte: int
    trailer_word1: int
    trailer_word2: int


class OpMode(NamedTuple):
    value1: int
    value2: int


class Baud(NamedTuple):
    """A baud setting: the bit rate in bit/s and the sample point in tenths of a percent."""

    bitrate: int
    sample_point: int


class Filter(NamedTuple):
    """The acceptance filter: on while ``mode`` is nonzero; then a frame passes when
    ``(id & mask) == (code & mask)``."""

    mode: int
    code: int
    mask: int


class CanStatus(NamedTuple):
    """The three values of a port's status; the emulated module reports frames received,
    frames transmitted and frames rejected."""

    value1: int
    value2: int
    value3: int


class StampedFrame(NamedTuple):
    """A received frame taken by :meth:`Device.take_rx`: the fields of :class:`Frame`, and
    ``host_time_ns``, the host's monotonic time at which the report that carried it was read
    (:func:`wall_time` turns it into ``time.time()`` seconds)."""

    can_id: int
    data: bytes
    dlc: int
    extended: bool
    remote: bool
    dlc_word_high_byte: int
    trailer_word1: int
    trailer_word2: int
    host_time_ns: int


class WaitResult(NamedTuple):
    """Why :meth:`Device.wait_rx` returned (``reason``, one of ``WAKE_...``) and the mask of
    the ports that hold frames (bit 0 port 1, bit 1 port 2)."""

    reason: int
    ready: int


WAKE_FRAMES, WAKE_TIMEOUT, WAKE_CLOSED, WAKE_UNPLUGGED = 1, 2, 3, 4
STATE_PRESENT, STATE_UNPLUGGED = 1, 2
#: The reasons of :class:`DeviceState` and the skip reasons of :class:`ScanSkip`, by name.
REASONS = {0: "none", 1: "no access", 2: "busy", 3: "gone", 4: "I/O error", 5: "resource", 6: "other"}
SKIP_REASONS = {
    1: "another vendor or product",
    2: "another collection",
    3: "no access",
    4: "in use",
    5: "gone",
    6: "unreadable",
    7: "failed",
}


class Counters(NamedTuple):
    """Counts of one port since the device was opened; reports_written to exchange_timeouts are
    the device's. rx_frames_missed estimates the frames the module counted that never reached the
    library (it grows only while the module's frames per second are asked for, see
    TALVO_ExGetCounters)."""

    rx_frames_stored: int
    rx_frames_dropped: int
    rx_packets_malformed: int
    tx_frames_accepted: int
    tx_frames_sent: int
    tx_frames_lost: int
    reports_written: int
    write_errors: int
    read_errors: int
    unsolicited_replies: int
    exchange_timeouts: int
    rx_frames_missed: int


class DeviceState(NamedTuple):
    """``state`` is ``STATE_PRESENT`` or ``STATE_UNPLUGGED``; for an unplug, ``reason`` (a
    key of ``REASONS``) and ``os_error`` (errno) tell what showed it, and ``since_ns`` when
    (host monotonic time)."""

    state: int
    reason: int
    os_error: int
    since_ns: int

    @property
    def present(self) -> bool:
        return self.state == STATE_PRESENT


class Clock(NamedTuple):
    """Both clocks read back to back, in ns: the host's monotonic clock of the frame stamps,
    wall-clock time since 1970, and the offset to add to a host time for wall time."""

    host_time_ns: int
    wall_time_ns: int
    offset_ns: int


class ScanSkip(NamedTuple):
    """An interface the last scan passed over: ``reason`` (a key of ``SKIP_REASONS``), the
    device ``path``, and what else is known (``node`` such as ``/dev/hidraw3``, the ``pid``
    holding it, the system's error number, the IDs and the collection found)."""

    reason: int
    path: str
    node: str
    pid: int
    os_error: int
    vendor_id: int
    product_id: int
    usage_page: int
    usage: int

    @property
    def why(self) -> str:
        return SKIP_REASONS.get(self.reason, f"reason {self.reason}")


def _sized(struct_type: type) -> ctypes.Structure:
    value = struct_type()
    value.size = ctypes.sizeof(struct_type)
    return value


def _timeout_ms(timeout: float | None) -> int:
    if timeout is None:
        return 0xFFFFFFFF
    if timeout < 0:
        raise ValueError(f"timeout must not be negative, not {timeout}")
    return min(math.ceil(timeout * 1000), 0xFFFFFFFE)


def clock() -> Clock:
    """Reads the host clock of the frame stamps and wall-clock time together."""
    value = _sized(ExClock)
    check(library().TALVO_ExGetClock(byref(value)), "TALVO_ExGetClock")
    return Clock(value.hostTimeNs, value.wallTimeNs, value.offsetNs)


def wall_time(host_time_ns: int) -> float:
    """A host time of a frame stamp as ``time.time()`` seconds, by the present offset."""
    return (host_time_ns + clock().offset_ns) / 1e9


def scan_skips() -> list[ScanSkip]:
    """What the last :func:`scan` passed over, and why, in enumeration order."""
    lib = library()
    with _table_lock:
        count = c_uint32()
        check(lib.TALVO_ExGetScanSkips(None, 0, byref(count)), "TALVO_ExGetScanSkips")
        if count.value == 0:
            return []
        skips = (ExSkip * count.value)()
        skips[0].size = ctypes.sizeof(ExSkip)
        check(lib.TALVO_ExGetScanSkips(skips, count.value, byref(count)), "TALVO_ExGetScanSkips")
        n = min(count.value, len(skips))
    return [
        ScanSkip(
            s.reason, s.path.decode(errors="replace"), s.node.decode(errors="replace"), s.pid,
            s.osError, s.vendorId, s.productId, s.usagePage, s.usage,
        )
        for s in skips[:n]
    ]


def _uint(value: int, bits: int, what: str) -> int:
    # ctypes would cut an out-of-range value silently: port 257 would reach the library as 1.
    value = operator.index(value)
    if not 0 <= value < 1 << bits:
        raise ValueError(f"{what} must lie in 0..{(1 << bits) - 1}, not {value}")
    return value


def _frame_args(
    can_id: int, data: bytes | Iterable[int], extended: bool, remote: bool, dlc: int | None
) -> tuple[int, int, int, int, ctypes.Array[c_uint8]]:
    payload = bytes(data)
    if len(payload) > 8:
        raise ValueError(f"a CAN frame carries at most 8 data bytes, not {len(payload)}")
    dlc = len(payload) if dlc is None else _uint(dlc, 8, "dlc")
    if len(payload) > min(dlc, 8):
        raise ValueError(f"{len(payload)} data bytes do not fit dlc {dlc}")
    limit = 0x1FFFFFFF if extended else 0x7FF
    can_id = operator.index(can_id)
    if not 0 <= can_id <= limit:
        kind = "an extended" if extended else "a standard"
        raise ValueError(f"{can_id:#x} is not {kind} identifier (0..{limit:#x})")
    buffer = (c_uint8 * 8).from_buffer_copy(payload.ljust(8, b"\0"))
    return int(bool(extended)), can_id, int(bool(remote)), dlc, buffer


def scan() -> list[DeviceInfo]:
    """Rebuilds the library's device list from the modules plugged in and returns it."""
    with _table_lock:
        check(library().TALVO_ScanDevice(), "TALVO_ScanDevice")
        return list_devices()


def list_devices() -> list[DeviceInfo]:
    """The modules found by the latest scan, by product ID and then serial number; empty
    before the first scan."""
    product_ids = (c_uint16 * 256)()
    serials = (c_uint32 * 256)()
    with _table_lock:
        count = library().TALVO_ListDevice(product_ids, serials)
    return [DeviceInfo(product_ids[i], serials[i]) for i in range(count)]


def dll_version() -> int:
    """The library's version number: 2000000 for 2.0.0.0."""
    return library().TALVO_GetDllVersion()


class Device:
    """An open module; a context manager that closes it.

    ``Device(0xC0FFEE)`` opens the first listed module with that serial number, scanning
    first if none is listed; ``product_id`` narrows the choice. Every method raises a
    :class:`~talvo.TalvoError` when the call does not succeed. Methods may be called from
    several threads at once, but not while the device is being closed.
    """

    def __init__(self, serial: int, product_id: int | None = None) -> None:
        serial = _uint(serial, 32, "serial")
        if product_id is not None:
            product_id = _uint(product_id, 16, "product_id")
        self._number: int | None = None
        self._lib = library()
        with _table_lock:
            info = self._find(serial, product_id) or self._find(serial, product_id, rescan=True)
            if info is None:
                raise NotListedError(Status.ErrNotListed, "TALVO_OpenDevice")
            number = c_uint16()
            check(
                self._lib.TALVO_OpenDevice(byref(number), info.product_id, info.serial),
                "TALVO_OpenDevice",
            )
        self._number = number.value
        self.product_id, self.serial = info

    @staticmethod
    def _find(serial: int, product_id: int | None, rescan: bool = False) -> DeviceInfo | None:
        for info in scan() if rescan else list_devices():
            if info.serial == serial and product_id in (None, info.product_id):
                return info
        return None

    # ---- Life cycle ----------------------------------------------------------------------

    @property
    def number(self) -> int:
        """The library's device number of the module, 0 to 7."""
        if self._number is None:
            raise NotOpenError(Status.ErrNotOpen, None)
        return self._number

    @property
    def closed(self) -> bool:
        return self._number is None

    def close(self) -> None:
        """Closes the module; frames still waiting to be sent are dropped. Closing a closed
        device does nothing."""
        with _table_lock:
            if self._number is None:
                return
            number, self._number = self._number, None
            check(self._lib.TALVO_CloseDevice(number), "TALVO_CloseDevice")

    def __enter__(self) -> Device:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._number is None else f"device number {self._number}"
        return f"<talvo.Device serial {self.serial:#x}, product ID {self.product_id:#06x}, {state}>"

    def _call(self, function: str, *args: object) -> None:
        # A closed device's number may belong to another module by now: never pass it on.
        if self._number is None:
            raise NotOpenError(Status.ErrNotOpen, function)
        check(getattr(self._lib, function)(self._number, *args), function)

    def _port_call(self, function: str, port: int, *args: object) -> None:
        self._call(function, _uint(port, 8, "port"), *args)

    # ---- Frames --------------------------------------------------------------------------

    def send(
        self,
        port: int,
        can_id: int,
        data: bytes | Iterable[int] = b"",
        *,
        extended: bool = False,
        remote: bool = False,
        dlc: int | None = None,
    ) -> None:
        """Queues one frame on the port's transmit ring; never waits.

        ``dlc`` defaults to the length of ``data``; a larger one is sent with zeros after the
        data (for a remote frame, give the dlc and no data). Raises :class:`~talvo.TxFullError`
        when the ring is full, and :class:`~talvo.WriteFailedError` when the latest report
        write failed, in which case the frame was queued all the same.
        """
        ext, can_id, rtr, dlc, buffer = _frame_args(can_id, data, extended, remote, dlc)
        self._port_call("TALVO_SetCANTxMsg", port, ext, can_id, rtr, dlc, buffer)

    def recv(self, port: int) -> Frame | None:
        """Takes the oldest received frame of the port; None when none waits."""
        high, ext, rtr, dlc = c_uint8(), c_uint8(), c_uint8(), c_uint8()
        can_id, word1, word2 = c_uint32(), c_uint32(), c_uint32()
        data = (c_uint8 * 8)()
        try:
            self._port_call(
                "TALVO_GetCANRxMsg", port, byref(high), byref(ext), byref(can_id), byref(rtr),
                byref(dlc), data, byref(word1), byref(word2),
            )
        except RxEmptyError:
            return None
        return Frame(
            can_id.value, bytes(data[: min(dlc.value, 8)]), dlc.value, bool(ext.value),
            bool(rtr.value), high.value, word1.value, word2.value,
        )

    def rx_count(self, port: int) -> int:
        """The number of received frames waiting on the port."""
        count = c_uint32()
        self._port_call("TALVO_GetCANRxMsgCount", port, byref(count))
        return count.value

    def clear_rx(self, port: int) -> None:
        """Drops every received frame waiting on the port."""
        self._port_call("TALVO_ClearCANRxBuf", port)

    def clear_tx(self, port: int) -> None:
        """Drops every frame still waiting to be sent on the port."""
        self._port_call("TALVO_ClearCANTxBuf", port)

    # ---- Extensions: waiting, stamps, counters, state, drain ------------------------------

    def wait_rx(self, ports: int = 3, timeout: float | None = None) -> WaitResult:
        """Blocks until a frame waits on one of ``ports`` (a mask: 1, 2 or 3), ``timeout``
        seconds pass (None: no limit, 0: only look), or the device is closed or unplugged."""
        reason, ready = c_uint32(), c_uint8()
        self._call(
            "TALVO_ExWaitRx", _uint(ports, 8, "ports"), _timeout_ms(timeout), byref(reason),
            byref(ready),
        )
        return WaitResult(reason.value, ready.value)

    def rx_handle(self, port: int) -> int:
        """The port's waitable handle: on Linux a file descriptor, readable exactly while
        frames wait, and hung up once the device is unplugged or closed. The library owns it:
        never close it, and take it out of event loops before the device closes."""
        handle = ctypes.c_ssize_t()
        self._port_call("TALVO_ExGetRxHandle", port, byref(handle))
        return handle.value

    def take_rx(self, port: int, max_frames: int = 256) -> list[StampedFrame]:
        """Takes up to ``max_frames`` of the oldest received frames of the port, with their
        host stamps; an empty list when none waits."""
        frames = (ExFrame * _uint(max_frames, 32, "max_frames"))()
        if max_frames == 0:
            return []
        frames[0].size = ctypes.sizeof(ExFrame)
        taken = c_uint32()
        self._port_call("TALVO_ExTakeRx", port, frames, max_frames, byref(taken))
        return [
            StampedFrame(
                f.canId, bytes(f.data[: min(f.dlc, 8)]), f.dlc, bool(f.isExtended),
                bool(f.isRtr), f.dlcWordHighByte, f.trailerWord1, f.trailerWord2, f.hostTimeNs,
            )
            for f in frames[: taken.value]
        ]

    def counters(self, port: int) -> Counters:
        """The port's counters since the open (reading does not reset them)."""
        value = _sized(ExCounters)
        self._port_call("TALVO_ExGetCounters", port, byref(value))
        return Counters(*(getattr(value, name) for name, _ in ExCounters._fields_[2:]))

    def state(self) -> DeviceState:
        """Present, or unplugged with the reason the system gave."""
        value = _sized(ExDeviceState)
        self._call("TALVO_ExGetDeviceState", byref(value))
        return DeviceState(value.state, value.reason, value.osError, value.sinceNs)

    def drain_tx(self, ports: int = 3, timeout: float | None = None) -> None:
        """Blocks until the transmit rings of ``ports`` (a mask) are empty and every report
        holding their frames is written; :class:`~talvo.DrainTimeoutError` when ``timeout``
        passes first, :class:`~talvo.UnpluggedError` when the module is gone."""
        self._call("TALVO_ExDrainTx", _uint(ports, 8, "ports"), _timeout_ms(timeout))

    # ---- The module ----------------------------------------------------------------------

    def firmware_version(self) -> int:
        """The firmware version, major in the high byte (0x0203 is 2.03)."""
        value = c_uint16()
        self._call("TALVO_GetFwVer", byref(value))
        return value.value

    def module_status(self) -> int:
        value = c_uint32()
        self._call("TALVO_GetModuleStatus", byref(value))
        return value.value

    def init_pin(self) -> int:
        value = c_uint8()
        self._call("TALVO_GetINITPinStatus", byref(value))
        return value.value

    def set_led(self, led: int) -> None:
        self._call("TALVO_SetLED", _uint(led, 8, "led"))

    def set_serial_number(self, serial: int) -> None:
        """Gives the module a new serial number; the device list keeps the one it had at the
        scan until the module is listed anew."""
        self._call("TALVO_SetSN", _uint(serial, 32, "serial"))

    def set_qc_led_flag(self, flag: int) -> None:
        self._call("TALVO_SetQCLedFlag", _uint(flag, 8, "flag"))

    def reset(self) -> None:
        """Restarts the module; returns once the request is queued, with no reply awaited."""
        self._call("TALVO_ResetModule")

    def reset_watchdog(self) -> None:
        """The module's watchdog reset; queued like :meth:`reset`."""
        self._call("TALVO_ResetModuleWDT")

    # ---- Port settings and status --------------------------------------------------------

    def get_op_mode(self, port: int) -> OpMode:
        v1, v2 = c_uint16(), c_uint16()
        self._port_call("TALVO_GetCANOPMode", port, byref(v1), byref(v2))
        return OpMode(v1.value, v2.value)

    def set_op_mode(self, port: int, value1: int, value2: int) -> None:
        self._port_call(
            "TALVO_SetCANOPMode", port, _uint(value1, 16, "value1"), _uint(value2, 16, "value2")
        )

    def get_baud(self, port: int) -> Baud:
        """The port's running baud setting."""
        return self._baud("TALVO_GetCANBaudSP", port)

    def get_baud_eeprom(self, port: int) -> Baud:
        """The baud setting the module keeps in EEPROM and starts the port with."""
        return self._baud("TALVO_GetCANBaudSPEEP", port)

    def _baud(self, function: str, port: int) -> Baud:
        v1, v2 = c_uint32(), c_uint32()
        self._port_call(function, port, byref(v1), byref(v2))
        return Baud(v1.value, v2.value)

    def set_baud(self, port: int, bitrate: int, sample_point: int) -> None:
        """Sets the running baud setting: bit rate in bit/s, sample point in 0.1 %."""
        self._port_call(
            "TALVO_SetCANBaudSP",
            port,
            _uint(bitrate, 32, "bitrate"),
            _uint(sample_point, 32, "sample_point"),
        )

    def get_filter(self, port: int) -> Filter:
        mode, code, mask = c_uint8(), c_uint32(), c_uint32()
        self._port_call("TALVO_GetCANFilter", port, byref(mode), byref(code), byref(mask))
        return Filter(mode.value, code.value, mask.value)

    def set_filter(self, port: int, mode: int, code: int = 0, mask: int = 0) -> None:
        self._port_call(
            "TALVO_SetCANFilter",
            port,
            _uint(mode, 8, "mode"),
            _uint(code, 32, "code"),
            _uint(mask, 32, "mask"),
        )

    def _get_mode(self, function: str, port: int) -> int:
        mode = c_uint8()
        self._port_call(function, port, byref(mode))
        return mode.value

    def get_hw_send_mode(self, port: int) -> int:
        return self._get_mode("TALVO_GetCANHWSendMode", port)

    def set_hw_send_mode(self, port: int, on: int) -> None:
        """Starts (any nonzero value) or stops the module's own transmission of the frame
        set with :meth:`set_hw_send_message`."""
        self._port_call("TALVO_SetCANHWSendMode", port, _uint(on, 8, "mode"))

    def get_white_list_mode(self, port: int) -> int:
        return self._get_mode("TALVO_GetCANWhiteListMode", port)

    def set_white_list_mode(self, port: int, on: int) -> None:
        self._port_call("TALVO_SetCANWhiteListMode", port, _uint(on, 8, "mode"))

    def get_black_list_mode(self, port: int) -> int:
        return self._get_mode("TALVO_GetCANBlackListMode", port)

    def set_black_list_mode(self, port: int, on: int) -> None:
        self._port_call("TALVO_SetCANBlackListMode", port, _uint(on, 8, "mode"))

    def get_status(self, port: int) -> CanStatus:
        v1, v2, v3 = c_uint32(), c_uint32(), c_uint32()
        self._port_call("TALVO_GetCANStatus", port, byref(v1), byref(v2), byref(v3))
        return CanStatus(v1.value, v2.value, v3.value)

    def get_rx_frames_per_second(self, port: int) -> int:
        value = c_uint16()
        self._port_call("TALVO_GetCANRxFramePerSec", port, byref(value))
        return value.value

    # ---- Acceptance ID lists and the module's own frame ----------------------------------

    def _get_list(self, function: str, port: int) -> list[int]:
        count = c_uint16()
        ids = (c_uint32 * _MAX_LIST_IDS)()
        self._port_call(function, port, byref(count), ids)
        return list(ids[: count.value])

    def _set_list(self, function: str, port: int, ids: Iterable[int]) -> None:
        values = [_uint(i, 32, "identifier") for i in ids]
        count = _uint(len(values), 16, "number of identifiers")
        self._port_call(function, port, count, (c_uint32 * max(count, 1))(*values))

    def get_white_list(self, port: int) -> list[int]:
        return self._get_list("TALVO_GetCANWhiteListCANID", port)

    def set_white_list(self, port: int, ids: Iterable[int]) -> None:
        """Sets the white list; up to 126 identifiers, sent sorted."""
        self._set_list("TALVO_SetCANWhiteListCANID", port, ids)

    def get_black_list(self, port: int) -> list[int]:
        return self._get_list("TALVO_GetCANBlackListCANID", port)

    def set_black_list(self, port: int, ids: Iterable[int]) -> None:
        """Sets the black list; up to 126 identifiers, sent sorted."""
        self._set_list("TALVO_SetCANBlackListCANID", port, ids)

    def set_hw_send_message(
        self,
        port: int,
        can_id: int,
        data: bytes | Iterable[int] = b"",
        *,
        extended: bool = False,
        remote: bool = False,
        dlc: int | None = None,
        param1: int = 0,
        param2: int = 0,
    ) -> None:
        """Sets the frame the module sends by itself while the port's hardware send mode is
        on. ``param1`` and ``param2`` go to the module unchanged; the emulated module reads
        them as the period in milliseconds and the number of frames (0: no end)."""
        ext, can_id, rtr, dlc, buffer = _frame_args(can_id, data, extended, remote, dlc)
        self._port_call(
            "TALVO_SetCANHWSendMsg", port, ext, can_id, rtr, dlc, buffer,
            _uint(param1, 32, "param1"), _uint(param2, 32, "param2"),
        )
