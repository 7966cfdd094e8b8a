"""Python bindings of the talvo library, the host library of the two-port USB HID CAN
converter module.

Example::

    import talvo

    talvo.load(emulated=True)  # optional: emulated modules instead of hardware
    print(talvo.scan())        # [DeviceInfo(product_id=1, serial=1)]
    with talvo.Device(0x1) as dev:
        dev.set_baud(1, 500000, 875)
        dev.send(1, 0x123, b"\\x01\\x02")
        frame = dev.recv(2)    # a Frame, or None when nothing waits

``talvo.can_interface.TalvoBus`` is the python-can interface (``interface="talvo"``).
"""

from ._library import (
    EMULATED_LIBRARY_NAME,
    EX_PROTOTYPES,
    LIBRARY_NAME,
    PROTOTYPES,
    has_extensions,
    library,
    load,
    loaded_path,
)
from .device import (
    REASONS,
    SKIP_REASONS,
    STATE_PRESENT,
    STATE_UNPLUGGED,
    WAKE_CLOSED,
    WAKE_FRAMES,
    WAKE_TIMEOUT,
    WAKE_UNPLUGGED,
    Baud,
    CanStatus,
    Clock,
    Counters,
    Device,
    DeviceInfo,
    DeviceState,
    Filter,
    Frame,
    OpMode,
    ScanSkip,
    StampedFrame,
    WaitResult,
    clock,
    dll_version,
    list_devices,
    scan,
    scan_skips,
    wall_time,
)
from .errors import (
    ArgumentError,
    DeviceNumberError,
    DrainTimeoutError,
    EnumerationError,
    LibraryError,
    ModuleError,
    ModuleInUseError,
    NoReplyError,
    NotListedError,
    NotOpenError,
    NotSupportedError,
    PortError,
    QueueFullError,
    ReportTooLongError,
    ResourceError,
    RxEmptyError,
    Status,
    StructSizeError,
    TalvoError,
    TooManyIdsError,
    TooManyOpenError,
    TxFullError,
    UnpluggedError,
    WriteFailedError,
    check,
    error_for,
)

__version__ = "2.0.0"

__all__ = [
    "EMULATED_LIBRARY_NAME", "EX_PROTOTYPES", "LIBRARY_NAME", "PROTOTYPES", "has_extensions",
    "library", "load", "loaded_path",
    "Baud", "CanStatus", "Device", "DeviceInfo", "Filter", "Frame", "OpMode",
    "dll_version", "list_devices", "scan",
    "REASONS", "SKIP_REASONS", "STATE_PRESENT", "STATE_UNPLUGGED", "WAKE_CLOSED", "WAKE_FRAMES",
    "WAKE_TIMEOUT", "WAKE_UNPLUGGED", "Clock", "Counters", "DeviceState", "ScanSkip",
    "StampedFrame", "WaitResult", "clock", "scan_skips", "wall_time",
    "ArgumentError", "DrainTimeoutError", "NotSupportedError", "ResourceError",
    "StructSizeError", "UnpluggedError",
    "DeviceNumberError", "EnumerationError", "LibraryError", "ModuleError", "ModuleInUseError",
    "NoReplyError", "NotListedError", "NotOpenError", "PortError", "QueueFullError",
    "ReportTooLongError", "RxEmptyError", "Status", "TalvoError", "TooManyIdsError",
    "TooManyOpenError", "TxFullError", "WriteFailedError", "check", "error_for",
]
