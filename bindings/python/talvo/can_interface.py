"""The python-can interface: one bus per port of a module.

``can.Bus(interface="talvo", channel="C0FFEE:1")`` once the package is installed (its entry
point registers the interface), or ``TalvoBus("C0FFEE:1")`` directly. The channel is the
module's serial number in hex and the port, 1 or 2. Both ports of a module may be open as
two buses of one process at once: they share the open module.
"""

from __future__ import annotations

import collections
import contextlib
import ctypes
import os
import select
import struct
import sys
import threading
import time
import weakref
from typing import Any

import can

from ._library import ExFrame, has_extensions
from .device import REASONS, WAKE_CLOSED, Device, Frame, clock, scan
from .errors import NotSupportedError, TalvoError, TxFullError, check

_WRAP = 1 << 32  # the module's microsecond stamps are the low 32 bits of its clock

# TALVO_ExFrame, without its size field: id, flags, dlc, high byte, data, trailer words,
# reserved, host time.
_FRAME = struct.Struct("<4xIBBBB8sIIIq")
_FRAME_SIZE = ctypes.sizeof(ExFrame)
assert _FRAME.size == _FRAME_SIZE
_BATCH = 256  # the most the library takes per hold of its receive lock
_DRAIN_TIMEOUT = 1.0  # seconds a closing bus waits for its frames to be written
_READY, _TIMEOUT, _HUNG_UP = 1, 2, 3


def _extensions_work(device: Device) -> bool:
    # A library may export the calls without having them on this platform or in this build.
    if not has_extensions():
        return False
    try:
        device.state()
        clock()
    except NotSupportedError:
        return False
    return True


class _Waiter:
    """One descriptor for everything a bus waits for (Linux): an epoll set of the port's
    descriptor, readable while frames wait in the library, and an eventfd of the bus, readable
    while messages wait in the bus's own queue. Level-triggered, so it serves as the bus's
    fileno() as well."""

    def __init__(self, port_fd: int) -> None:
        self._port_fd = port_fd
        self._event = os.eventfd(0, os.EFD_NONBLOCK | os.EFD_CLOEXEC)
        self._marked = False
        self._epoll = select.epoll()
        self._epoll.register(port_fd, select.EPOLLIN)
        self._epoll.register(self._event, select.EPOLLIN)
        self._lock = threading.Lock()
        self._waiting = 0  # threads inside wait()
        self._closed = False

    @classmethod
    def make(cls, device: Device, port: int) -> _Waiter | None:
        if not sys.platform.startswith("linux"):
            return None
        try:
            return cls(device.rx_handle(port))
        except NotSupportedError:
            return None

    def fileno(self) -> int:
        return self._epoll.fileno()

    def mark(self, waiting: bool) -> None:
        """Says whether messages wait in the bus's queue; called under the queue's lock."""
        if waiting != self._marked:
            if waiting:
                os.eventfd_write(self._event, 1)
            else:
                os.eventfd_read(self._event)
            self._marked = waiting

    def wait(self, timeout: float | None) -> int:
        with self._lock:
            if self._closed:
                return _HUNG_UP
            self._waiting += 1
        try:
            events = self._epoll.poll(-1 if timeout is None else timeout)
        finally:
            with self._lock:
                self._waiting -= 1
                if self._closed and not self._waiting:
                    self._release()
        for fd, mask in events:
            if fd == self._port_fd and mask & (select.EPOLLHUP | select.EPOLLERR):
                return _HUNG_UP
        return _READY if events else _TIMEOUT

    def close(self) -> None:
        """Wakes the threads that wait; the descriptors go with the last of them. Closed
        under a waiting thread, an epoll set would keep it asleep: closing the eventfd takes
        the wake-up out of the set before the thread collects it."""
        with self._lock:
            self._closed = True
            os.eventfd_write(self._event, 1)
            if not self._waiting:
                self._release()

    def _release(self) -> None:
        self._epoll.close()
        os.close(self._event)


class _ModuleClock:
    """Maps the module's 32-bit microsecond stamps to the host's ``time.time()``.

    The stamps wrap every 71.6 minutes; the host's time between two reads tells how many
    times they wrapped in between, so a silence of any length keeps the count right (as long
    as no frame waits in the receive ring for more than half an hour). The offset between the
    clocks is taken from the first frame and lowered whenever a frame would be stamped later
    than it was read, so it settles on the quickest delivery seen.
    """

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._offset = 0.0  # host seconds minus unwrapped module seconds
        self._last_raw: int | None = None
        self._last_us = 0  # the unwrapped stamp of the latest frame
        self._last_host = 0.0

    def timestamp(self, raw: int, now: float | None = None) -> float:
        now = time.time() if now is None else now
        with self._lock:
            if self._last_raw is None:
                unwrapped = raw
                self._offset = now - raw / 1e6
            else:
                # Frames of the two ports may be read out of order: a small step back is one.
                step = (raw - self._last_raw + _WRAP // 2) % _WRAP - _WRAP // 2
                host_step_us = (now - self._last_host) * 1e6
                wraps = max(0, round((host_step_us - step) / _WRAP))
                unwrapped = self._last_us + step + wraps * _WRAP
            self._last_raw, self._last_us, self._last_host = raw, unwrapped, now
            stamp = self._offset + unwrapped / 1e6
            if stamp > now:
                self._offset -= stamp - now
                stamp = now
            return stamp


class _OpenModule:
    """A module opened for one or both of its ports' buses."""

    def __init__(self, device: Device) -> None:
        self.device = device
        self.clock = _ModuleClock()
        self.ports: set[int] = set()


_modules_lock = threading.Lock()
_modules: dict[int, _OpenModule] = {}


def _parse_channel(channel: Any) -> tuple[int, int]:
    text = str(channel)
    serial_text, colon, port_text = text.partition(":")
    try:
        serial = int(serial_text, 16)
        port = int(port_text)
    except ValueError:
        serial = port = -1
    if not colon or not 0 <= serial <= 0xFFFFFFFF or port not in (1, 2):
        raise can.CanInitializationError(
            f"channel {text!r}: expected SERIAL:PORT, the module's serial number in hex and "
            "port 1 or 2, such as 'C0FFEE:1'"
        )
    return serial, port


_MAX_BITRATE = 1_000_000  # classic CAN


def _baud_setting(
    bitrate: int | None, sample_point: float | None, timing: Any, fd: bool, data_bitrate: Any
) -> tuple[int | None, int | None]:
    """The bit rate (bit/s) and sample point (0.1 %) to set, None for what stays as it is.

    Everything the module cannot do is refused here, before the module is opened: it speaks
    classic CAN only, and takes a bit rate and a sample point, choosing the time segments and
    the jump width itself.
    """
    if fd or data_bitrate is not None:
        raise can.CanInitializationError(
            "the module speaks classic CAN only: fd=True and data_bitrate are not supported"
        )
    if timing is not None:
        # python-can builds the timing from segment settings and passes the bit rate along:
        # both may come, as long as they agree.
        given_bitrate, given_point = bitrate, sample_point
        if not isinstance(timing, can.BitTiming):
            raise can.CanInitializationError(
                f"timing must be a can.BitTiming for classic CAN, not {type(timing).__name__}"
            )
        if getattr(timing, "nof_samples", 1) != 1:
            raise can.CanInitializationError("the module samples each bit once, not three times")
        try:
            bitrate = round(timing.bitrate)
        except ValueError as error:
            raise can.CanInitializationError(f"timing: {error}") from error
        try:
            sample_point = timing.sample_point
        except ValueError:
            sample_point = None  # a bit rate alone: the port keeps its sample point
        if given_bitrate is not None and given_bitrate != bitrate:
            raise can.CanInitializationError(
                f"bitrate {given_bitrate} and the timing's bit rate {bitrate} disagree"
            )
        if given_point is not None:
            if sample_point is not None and abs(given_point - sample_point) > 0.05:
                raise can.CanInitializationError(
                    f"sample_point {given_point} and the timing's sample point "
                    f"{sample_point:g} disagree"
                )
            sample_point = given_point
    if bitrate is not None:
        if isinstance(bitrate, bool) or not isinstance(bitrate, (int, float)) or not (
            0 < bitrate <= _MAX_BITRATE
        ) or bitrate != int(bitrate):
            raise can.CanInitializationError(
                f"bitrate {bitrate!r}: a whole number of bit/s from 1 to {_MAX_BITRATE}"
            )
        bitrate = int(bitrate)
    point = None
    if sample_point is not None:
        if bitrate is None:
            raise can.CanInitializationError("sample_point is set together with a bitrate")
        if isinstance(sample_point, bool) or not isinstance(sample_point, (int, float)) or not (
            50 <= sample_point < 100
        ):
            hint = (
                f"; {sample_point} looks like a fraction, give {sample_point * 100:g}"
                if isinstance(sample_point, (int, float)) and 0.5 <= sample_point < 1
                else ""
            )
            raise can.CanInitializationError(
                f"sample_point {sample_point!r}: in percent, at least 50 and below 100 "
                f"(87.5 for 87.5 %){hint}"
            )
        point = round(sample_point * 10)
    return bitrate, point


class TalvoBus(can.BusABC):
    """One CAN port of a module as a python-can bus.

    :param channel: ``"SERIAL:PORT"``, the serial number in hex and the port, 1 or 2.
    :param bitrate: sets the port's bit rate (bit/s, up to 1,000,000) when given; otherwise
        the port keeps its setting.
    :param sample_point: the sample point in percent (87.5) to set with the bit rate; by
        default the port's present sample point is kept.
    :param timing: a :class:`can.BitTiming`, in place of ``bitrate`` and ``sample_point``:
        its bit rate and sample point are set, and the module chooses the segments and the
        jump width itself. Triple sampling is refused.
    :param receive_own_messages: also receive the frames this bus sent, as messages with
        ``is_rx`` False, stamped when the frame was queued.
    :param poll_interval: seconds between tries while the transmit ring is full (and between
        looks at the receive ring, with a library that cannot wait).

    Received frames are stamped with the module's clock aligned to ``time.time()``. The
    filters of :meth:`set_filters` work in software; the module's acceptance filter and ID
    lists stay as they are (see :class:`talvo.Device` to set them). CAN FD is refused.
    """

    def __init__(
        self,
        channel: Any,
        can_filters: can.typechecking.CanFilters | None = None,
        bitrate: int | None = None,
        sample_point: float | None = None,
        poll_interval: float = 0.001,
        *,
        timing: Any = None,
        receive_own_messages: bool = False,
        fd: bool = False,
        data_bitrate: int | None = None,
        **kwargs: Any,
    ) -> None:
        self._open: _OpenModule | None = None
        self._waiter: _Waiter | None = None
        self._pending_lock = threading.Lock()
        self._tasks: weakref.WeakSet[Any] = weakref.WeakSet()
        serial, port = _parse_channel(channel)
        if not poll_interval > 0:
            raise can.CanInitializationError("poll_interval must be positive")
        bitrate, point = _baud_setting(bitrate, sample_point, timing, fd, data_bitrate)
        self._serial, self._port, self._poll = serial, port, poll_interval
        self._own = bool(receive_own_messages)
        # Messages ready to hand out: own frames, and frames taken from the library in batches.
        self._pending: collections.deque[can.Message] = collections.deque()
        self._batch: ctypes.Array[ExFrame] | None = None
        self._unplugged: str | None = None
        try:
            self._open = self._acquire(serial, port)
            device = self._open.device
            if bitrate is not None:
                if point is None:
                    point = device.get_baud(port).sample_point
                device.set_baud(port, bitrate, point)
            # A bus receives what arrives from now on, not what the port heard before.
            device.clear_rx(port)
            if _extensions_work(device):
                self._batch = (ExFrame * _BATCH)()
                self._batch[0].size = ctypes.sizeof(ExFrame)
                self._waiter = _Waiter.make(device, port)
            self.channel = f"{serial:X}:{port}"
            self.channel_info = f"talvo module {serial:X}, port {port}"
            super().__init__(channel=channel, can_filters=can_filters, **kwargs)
        except OSError as error:
            self._release()
            raise can.CanInterfaceNotImplementedError(str(error)) from error
        except TalvoError as error:
            self._release()
            raise can.CanInitializationError(
                f"module {serial:X}: {error}", error_code=error.status
            ) from error
        except BaseException:
            self._release()
            raise

    @staticmethod
    def _acquire(serial: int, port: int) -> _OpenModule:
        with _modules_lock:
            module = _modules.get(serial)
            if module is None:
                module = _OpenModule(Device(serial))
                _modules[serial] = module
            elif port in module.ports:
                raise can.CanInitializationError(
                    f"port {port} of module {serial:X} is open as a bus already"
                )
            module.ports.add(port)
            return module

    def _release(self) -> None:
        module, self._open = self._open, None
        with self._pending_lock:  # a receiver marks the waiter under this lock
            waiter, self._waiter = self._waiter, None
            if waiter is not None:
                waiter.close()
        if module is None:
            return
        with _modules_lock:
            module.ports.discard(self._port)
            if not module.ports:
                del _modules[self._serial]
                module.device.close()

    @property
    def device(self) -> Device:
        """The open module, for its settings beyond the bit rate."""
        if self._open is None:
            raise can.CanOperationError("the bus is shut down")
        return self._open.device

    def send(self, msg: can.Message, timeout: float | None = None) -> None:
        """Queues the frame; while the port's transmit ring is full, tries again until
        ``timeout`` (None: no limit) and then raises :class:`can.CanTimeoutError`."""
        if msg.is_error_frame or msg.is_fd:
            raise can.CanOperationError("the module sends classic CAN data and remote frames only")
        open_module = self._open
        if open_module is None:
            if threading.current_thread() in self._task_threads():
                return  # a periodic task that the shutdown stopped, between its check and send
            raise can.CanOperationError("the bus is shut down")
        device = open_module.device
        if self._batch is not None:
            self._check_present(device)
        data = b"" if msg.is_remote_frame else bytes(msg.data or b"")
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            try:
                device.send(
                    self._port, msg.arbitration_id, data, extended=msg.is_extended_id,
                    remote=msg.is_remote_frame, dlc=msg.dlc,
                )
                break
            except TxFullError as error:
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    raise can.CanTimeoutError(
                        f"the transmit ring of {self.channel} stayed full", error_code=error.status
                    ) from error
                time.sleep(self._poll if left is None else min(self._poll, left))
            except TalvoError as error:
                raise can.CanOperationError(str(error), error_code=error.status) from error
            except ValueError as error:
                raise can.CanOperationError(f"cannot send {msg}: {error}") from error
        if self._own:
            self._echo(msg)

    def _echo(self, msg: can.Message) -> None:
        echo = can.Message(
            timestamp=time.time(),
            arbitration_id=msg.arbitration_id,
            is_extended_id=msg.is_extended_id,
            is_remote_frame=msg.is_remote_frame,
            dlc=msg.dlc,
            data=b"" if msg.is_remote_frame else bytes(msg.data or b""),
            channel=self.channel,
            is_rx=False,
            check=False,
        )
        with self._pending_lock:
            self._pending.append(echo)
            if self._waiter is not None:
                self._waiter.mark(True)

    def _check_present(self, device: Device) -> None:
        """Raises once the module is unplugged; an unplugged handle never comes back."""
        if self._unplugged is None:
            state = device.state()
            if state.present:
                return
            what = REASONS.get(state.reason, f"reason {state.reason}")
            errno_text = f", {os.strerror(state.os_error)}" if state.os_error else ""
            self._unplugged = f"module {self._serial:X} is unplugged ({what}{errno_text})"
        raise can.CanOperationError(self._unplugged)

    def _take(self, device: Device) -> can.Message | None:
        """The next message: one waiting already, or the first of a batch taken now."""
        with self._pending_lock:
            pending = self._pending
            if not pending:
                batch = self._batch
                taken = ctypes.c_uint32()
                check(
                    device._lib.TALVO_ExTakeRx(
                        device.number, self._port, batch, _BATCH, ctypes.byref(taken)
                    ),
                    "TALVO_ExTakeRx",
                )
                n = taken.value
                if n == 0:
                    return None
                offset = clock().offset_ns
                channel = self.channel
                Message = can.Message
                raw = memoryview(batch).cast("B")[: n * _FRAME_SIZE]
                for can_id, ext, rtr, dlc, _, data, _, _, _, host in _FRAME.iter_unpack(raw):
                    length = 0 if rtr else min(dlc, 8)
                    pending.append(
                        Message(
                            timestamp=(host + offset) / 1e9,
                            arbitration_id=can_id,
                            is_extended_id=bool(ext),
                            is_remote_frame=bool(rtr),
                            dlc=min(dlc, 8),
                            data=data[:length],
                            channel=channel,
                            is_rx=True,
                            check=False,
                        )
                    )
            msg = pending.popleft()
            if self._waiter is not None:
                self._waiter.mark(bool(pending))
            return msg

    def _recv_internal(self, timeout: float | None) -> tuple[can.Message | None, bool]:
        open_module = self._open
        if open_module is None:
            raise can.CanOperationError("the bus is shut down")
        if self._batch is None:
            return self._recv_polling(open_module, timeout), False
        device = open_module.device
        deadline = None if timeout is None else time.monotonic() + timeout
        hung_up = False
        while True:
            if self._open is None:
                raise can.CanOperationError("the bus is shut down")
            try:
                msg = self._take(device)
                if msg is not None:
                    return msg, False
                self._check_present(device)
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    return None, False
                waiter = self._waiter
                if waiter is not None:
                    # A hang-up (unplug, close) is looked into on the next round, after the
                    # frames that came before it are taken; a second one with neither is the
                    # device closed under the bus.
                    if waiter.wait(left) == _HUNG_UP:
                        if hung_up:
                            raise can.CanOperationError(f"the device of {self.channel} was closed")
                        hung_up = True
                else:
                    result = device.wait_rx(self._port, left)
                    if result.reason == WAKE_CLOSED:
                        raise can.CanOperationError("the bus is shut down")
            except TalvoError as error:
                if self._open is None:
                    raise can.CanOperationError("the bus is shut down") from error
                raise can.CanOperationError(str(error), error_code=error.status) from error

    def _recv_polling(self, open_module: _OpenModule, timeout: float | None) -> can.Message | None:
        # A library without the extensions: look at the ring every poll interval.
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            with self._pending_lock:
                if self._pending:
                    return self._pending.popleft()
            try:
                frame = open_module.device.recv(self._port)
            except TalvoError as error:
                raise can.CanOperationError(str(error), error_code=error.status) from error
            if frame is not None:
                return self._message(frame, open_module.clock)
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                return None
            time.sleep(self._poll if left is None else min(self._poll, left))

    def fileno(self) -> int:
        """A descriptor that is readable while a message waits, for ``can.Notifier`` on an
        asyncio loop (Linux, with a library that has the extensions)."""
        if self._waiter is None:
            raise NotImplementedError("the bus has no descriptor to wait on here")
        return self._waiter.fileno()

    def _message(self, frame: Frame, clock: _ModuleClock) -> can.Message:
        return can.Message(
            timestamp=clock.timestamp(frame.trailer_word1),
            arbitration_id=frame.can_id,
            is_extended_id=frame.extended,
            is_remote_frame=frame.remote,
            dlc=min(frame.dlc, 8),
            data=b"" if frame.remote else frame.data,
            channel=self.channel,
            is_rx=True,
            check=False,
        )

    @property
    def state(self) -> can.BusState:
        """ERROR once the module is unplugged, otherwise ACTIVE: the module reports no
        error-passive state of its own."""
        open_module = self._open
        if self._unplugged is None and open_module is not None and self._batch is not None:
            try:
                self._check_present(open_module.device)
            except (can.CanOperationError, TalvoError):
                pass
        return can.BusState.ERROR if self._unplugged else can.BusState.ACTIVE

    @state.setter
    def state(self, new_state: can.BusState) -> None:
        # The port always takes part in the bus: asking for that is granted (can.logger's
        # --active), anything else the module cannot do.
        if new_state is not can.BusState.ACTIVE or self.state is not can.BusState.ACTIVE:
            raise NotImplementedError(
                f"the module cannot put port {self._port} into {new_state.name}: it has no "
                "listen-only mode, and its ports are always active"
            )

    def _send_periodic_internal(
        self,
        msgs: Any,
        period: float,
        duration: float | None = None,
        **kwargs: Any,
    ) -> can.broadcastmanager.CyclicSendTaskABC:
        if self._open is None:
            raise can.CanOperationError("the bus is shut down")
        task = super()._send_periodic_internal(msgs, period, duration, **kwargs)
        self._tasks.add(task)
        return task

    def _task_threads(self) -> set[threading.Thread]:
        return {t for t in (getattr(task, "thread", None) for task in list(self._tasks)) if t}

    def flush_tx_buffer(self) -> None:
        """Drops the frames still waiting in the port's transmit ring."""
        try:
            self.device.clear_tx(self._port)
        except TalvoError as error:
            raise can.CanOperationError(str(error), error_code=error.status) from error

    def shutdown(self) -> None:
        """Closes the bus; the module is closed with the last bus on it. Safe to repeat.
        Every periodic task of the bus stops, also those started with ``store_task=False``."""
        if self._open is None:
            return
        for task in list(self._tasks):
            task.stop()
        super().shutdown()
        if self._batch is not None and self._unplugged is None:
            # What send() queued reaches the bus before the module closes.
            try:
                self._open.device.drain_tx(self._port, _DRAIN_TIMEOUT)
            except TalvoError:
                pass
        # A periodic task may be inside send() right now: the device must not close under it.
        with getattr(self, "_lock_send_periodic", None) or contextlib.nullcontext():
            self._release()

    @staticmethod
    def _detect_available_configs() -> list[can.typechecking.AutoDetectedConfig]:
        try:
            modules = scan()
        except (OSError, TalvoError):
            return []
        return [
            {"interface": "talvo", "channel": f"{m.serial:X}:{port}"}
            for m in modules
            for port in (1, 2)
        ]
