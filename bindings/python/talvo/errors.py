"""Status codes and the exceptions they become.

A call that does not return 0 raises a :class:`TalvoError`. Its subclass tells the two
families apart: :class:`ModuleError` for a refusal by the module (its own error byte, 1 to
255) and :class:`LibraryError` for a failure the library found itself (0x10000 and up, and the
bare 4 of ``TALVO_ScanDevice``), with one subclass per library status code.
"""

from __future__ import annotations

import enum

from ._library import status_text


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

    def __init__(self, status: int, function: str | None = None) -> None:
        self.status = status
        self.function = function
        super().__init__(status, function)

    @property
    def name(self) -> str:
        return f"status 0x{self.status:X}"

    @property
    def description(self) -> str:
        """What the code means, in the library's own words; empty where the loaded library has
        no texts (a build without the extensions) or none is loaded yet."""
        return status_text(self.status) or ""

    def __str__(self) -> str:
        where = f"{self.function}: " if self.function else ""
        what = f": {self.description}" if self.description else ""
        return f"{where}{self.name} (0x{self.status:X}){what}"


class ModuleError(TalvoError):
    """The module refused the request; ``status`` (and ``error_byte``) is its error byte."""

    @property
    def error_byte(self) -> int:
        return self.status

    @property
    def description(self) -> str:
        # Every error byte shares one text, but 4's, which also tells what a scan means by it.
        return status_text(1) or ""

    @property
    def name(self) -> str:
        return f"module error 0x{self.status:02X}"


class LibraryError(TalvoError):
    """A failure the library found itself."""

    @property
    def name(self) -> str:
        try:
            return "TALVO_" + Status(self.status).name
        except ValueError:
            return f"library error 0x{self.status:X}"


class EnumerationError(LibraryError):
    """TALVO_ErrEnumeration."""


class DeviceNumberError(LibraryError):
    """TALVO_ErrDeviceNumber."""


class ModuleInUseError(LibraryError):
    """TALVO_ErrModuleInUse."""


class NotListedError(LibraryError):
    """TALVO_ErrNotListed."""


class ReportTooLongError(LibraryError):
    """TALVO_ErrReportTooLong."""


class WriteFailedError(LibraryError):
    """TALVO_ErrWriteFailed."""


class QueueFullError(LibraryError):
    """TALVO_ErrQueueFull."""


class TooManyOpenError(LibraryError):
    """TALVO_ErrTooManyOpen."""


class NotOpenError(LibraryError):
    """TALVO_ErrNotOpen."""


class NoReplyError(LibraryError, TimeoutError):
    """TALVO_ErrNoReply."""


class PortError(LibraryError):
    """TALVO_ErrPort."""


class RxEmptyError(LibraryError):
    """TALVO_ErrRxEmpty."""


class TxFullError(LibraryError):
    """TALVO_ErrTxFull."""


class TooManyIdsError(LibraryError):
    """TALVO_ErrTooManyIds."""


class NotSupportedError(LibraryError):
    """TALVO_ErrExNotSupported."""


class StructSizeError(LibraryError):
    """TALVO_ErrExStructSize."""


class ArgumentError(LibraryError):
    """TALVO_ErrExArgument."""


class ResourceError(LibraryError):
    """TALVO_ErrExResource."""


class DrainTimeoutError(LibraryError, TimeoutError):
    """TALVO_ErrExTimeout."""


class UnpluggedError(LibraryError):
    """TALVO_ErrExUnplugged."""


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
