"""Status codes and the exceptions they become.

A call that does not return 0 raises a :class:`TalvoError`. Its subclass tells the two
families apart: :class:`ModuleError` for a refusal by the module (its own error byte, 1 to
255) and :class:`LibraryError` for a failure the library found itself (0x10000 and up, and the
bare 4 of ``TALVO_ScanDevice``), with one subclass per library status code.
"""

from __future__ import annotations

import enum


class Status(enum.IntEnum):
    """The status codes of ``talvo.h``."""

    NoError = 0
    ErrEnumeration = 4
    ErrDeviceNumber = 0x10001
    ErrModuleInUse = 0x10002
    ErrNotListed = 0x10003
    ErrReportTooLong = 0x10005
    ErrWriteFailed = 0x10006
    ErrQueueFull = 0x10007
    ErrTooManyOpen = 0x1000A
    ErrNotOpen = 0x1000B
    ErrNoReply = 0x10100
    ErrPort = 0x10101
    ErrRxEmpty = 0x10102
    ErrTxFull = 0x10103
    ErrTooManyIds = 0x10104
    ErrExNotSupported = 0x10200
    ErrExStructSize = 0x10201
    ErrExArgument = 0x10202
    ErrExResource = 0x10203
    ErrExTimeout = 0x10204
    ErrExUnplugged = 0x10205


class TalvoError(Exception):
    """A call returned a status code other than 0.

    ``status`` is the code, ``name`` a readable name for it (``"TALVO_ErrTxFull"``,
    ``"module error 0x02"``) and ``function`` the C function that returned it.
    """

    description = "failed"

    def __init__(self, status: int, function: str | None = None) -> None:
        self.status = status
        self.function = function
        super().__init__(status, function)

    @property
    def name(self) -> str:
        return f"status 0x{self.status:X}"

    def __str__(self) -> str:
        where = f"{self.function}: " if self.function else ""
        return f"{where}{self.name} (0x{self.status:X}): {self.description}"


class ModuleError(TalvoError):
    """The module refused the request; ``status`` (and ``error_byte``) is its error byte."""

    description = "the module refused the request"

    @property
    def error_byte(self) -> int:
        return self.status

    @property
    def name(self) -> str:
        return f"module error 0x{self.status:02X}"


class LibraryError(TalvoError):
    """A failure the library found itself."""

    description = "the library reported a failure"

    @property
    def name(self) -> str:
        try:
            return "TALVO_" + Status(self.status).name
        except ValueError:
            return f"library error 0x{self.status:X}"


class EnumerationError(LibraryError):
    description = "the system's device enumeration could not start"


class DeviceNumberError(LibraryError):
    description = "device number above 7, or the module's HID device cannot be opened"


class ModuleInUseError(LibraryError):
    description = "the module is open already"


class NotListedError(LibraryError):
    description = "no listed module with that product ID and serial number"


class ReportTooLongError(LibraryError):
    description = "a packet to send is longer than 512 bytes"


class WriteFailedError(LibraryError):
    description = "the latest report write to the module failed"


class QueueFullError(LibraryError):
    description = "eight reports already wait to be written"


class TooManyOpenError(LibraryError):
    description = "eight modules are open already"


class NotOpenError(LibraryError):
    description = "the device is not open"


class NoReplyError(LibraryError, TimeoutError):
    description = "the module did not reply within 1000 ms"


class PortError(LibraryError):
    description = "the port is neither 1 nor 2"


class RxEmptyError(LibraryError):
    description = "no received frame waits on the port"


class TxFullError(LibraryError):
    description = "the transmit ring of the port is full"


class TooManyIdsError(LibraryError):
    description = "an acceptance list of more than 128 IDs"


class NotSupportedError(LibraryError):
    description = "this build or platform of the library does not have the feature"


class StructSizeError(LibraryError):
    description = "a struct's size field is below its first layout"


class ArgumentError(LibraryError):
    description = "a required pointer is null, or a count is 0"


class ResourceError(LibraryError):
    description = "the system could not give a waitable object"


class DrainTimeoutError(LibraryError, TimeoutError):
    description = "the transmit path did not drain within the time-out"


class UnpluggedError(LibraryError):
    description = "the module is unplugged"


_LIBRARY_ERRORS: dict[int, type[LibraryError]] = {
    Status.ErrDeviceNumber: DeviceNumberError,
    Status.ErrModuleInUse: ModuleInUseError,
    Status.ErrNotListed: NotListedError,
    Status.ErrReportTooLong: ReportTooLongError,
    Status.ErrWriteFailed: WriteFailedError,
    Status.ErrQueueFull: QueueFullError,
    Status.ErrTooManyOpen: TooManyOpenError,
    Status.ErrNotOpen: NotOpenError,
    Status.ErrNoReply: NoReplyError,
    Status.ErrPort: PortError,
    Status.ErrRxEmpty: RxEmptyError,
    Status.ErrTxFull: TxFullError,
    Status.ErrTooManyIds: TooManyIdsError,
    Status.ErrExNotSupported: NotSupportedError,
    Status.ErrExStructSize: StructSizeError,
    Status.ErrExArgument: ArgumentError,
    Status.ErrExResource: ResourceError,
    Status.ErrExTimeout: DrainTimeoutError,
    Status.ErrExUnplugged: UnpluggedError,
}


def error_for(status: int, function: str | None = None) -> TalvoError:
    """The exception for a nonzero status code returned by ``function``.

    4 is an enumeration failure only from ``TALVO_ScanDevice``; from every other call it is
    the module's error byte 4.
    """
    if status == Status.ErrEnumeration and function == "TALVO_ScanDevice":
        return EnumerationError(status, function)
    if 1 <= status <= 0xFF:
        return ModuleError(status, function)
    if status >= 0x10000:
        return _LIBRARY_ERRORS.get(status, LibraryError)(status, function)
    return TalvoError(status, function)


def check(status: int, function: str) -> None:
    """Raises the exception for ``status`` unless it is 0."""
    if status != 0:
        raise error_for(status, function)
