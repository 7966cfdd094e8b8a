"""Loading the shared library and declaring its functions to ctypes."""

from __future__ import annotations

import ctypes
import os
import threading
from ctypes import POINTER, c_uint8, c_uint16, c_uint32

#: The installed library, found by the dynamic loader's search path.
LIBRARY_NAME = "libtalvo.so.2"
#: The library with emulated modules in place of hardware.
EMULATED_LIBRARY_NAME = "libtalvo-emulated.so"

_u8, _u16, _u32 = c_uint8, c_uint16, c_uint32
_pu8, _pu16, _pu32 = POINTER(c_uint8), POINTER(c_uint16), POINTER(c_uint32)

# Result type and argument types of every function of talvo.h, in the header's order.
PROTOTYPES: dict[str, tuple[type, list[type]]] = {
    "TALVO_GetDllVersion": (_u32, []),
    "TALVO_ScanDevice": (_u32, []),
    "TALVO_ListDevice": (_u8, [_pu16, _pu32]),
    "TALVO_OpenDevice": (_u32, [_pu16, _u16, _u32]),
    "TALVO_CloseDevice": (_u32, [_u16]),
    "TALVO_GetCANRxMsgCount": (_u32, [_u16, _u8, _pu32]),
    "TALVO_GetCANRxMsg": (
        _u32,
        [_u16, _u8, _pu8, _pu8, _pu32, _pu8, _pu8, _pu8, _pu32, _pu32],
    ),
    "TALVO_ClearCANRxBuf": (_u32, [_u16, _u8]),
    "TALVO_SetCANTxMsg": (_u32, [_u16, _u8, _u8, _u32, _u8, _u8, _pu8]),
    "TALVO_ClearCANTxBuf": (_u32, [_u16, _u8]),
    "TALVO_GetFwVer": (_u32, [_u16, _pu16]),
    "TALVO_GetModuleStatus": (_u32, [_u16, _pu32]),
    "TALVO_GetINITPinStatus": (_u32, [_u16, _pu8]),
    "TALVO_SetLED": (_u32, [_u16, _u8]),
    "TALVO_SetSN": (_u32, [_u16, _u32]),
    "TALVO_SetQCLedFlag": (_u32, [_u16, _u8]),
    "TALVO_ResetModule": (_u32, [_u16]),
    "TALVO_ResetModuleWDT": (_u32, [_u16]),
    "TALVO_GetCANOPMode": (_u32, [_u16, _u8, _pu16, _pu16]),
    "TALVO_SetCANOPMode": (_u32, [_u16, _u8, _u16, _u16]),
    "TALVO_GetCANStatus": (_u32, [_u16, _u8, _pu32, _pu32, _pu32]),
    "TALVO_GetCANBaudSPEEP": (_u32, [_u16, _u8, _pu32, _pu32]),
    "TALVO_GetCANBaudSP": (_u32, [_u16, _u8, _pu32, _pu32]),
    "TALVO_SetCANBaudSP": (_u32, [_u16, _u8, _u32, _u32]),
    "TALVO_GetCANFilter": (_u32, [_u16, _u8, _pu8, _pu32, _pu32]),
    "TALVO_SetCANFilter": (_u32, [_u16, _u8, _u8, _u32, _u32]),
    "TALVO_GetCANHWSendMode": (_u32, [_u16, _u8, _pu8]),
    "TALVO_SetCANHWSendMode": (_u32, [_u16, _u8, _u8]),
    "TALVO_GetCANWhiteListMode": (_u32, [_u16, _u8, _pu8]),
    "TALVO_SetCANWhiteListMode": (_u32, [_u16, _u8, _u8]),
    "TALVO_GetCANBlackListMode": (_u32, [_u16, _u8, _pu8]),
    "TALVO_SetCANBlackListMode": (_u32, [_u16, _u8, _u8]),
    "TALVO_GetCANRxFramePerSec": (_u32, [_u16, _u8, _pu16]),
    "TALVO_GetCANWhiteListCANID": (_u32, [_u16, _u8, _pu16, _pu32]),
    "TALVO_GetCANBlackListCANID": (_u32, [_u16, _u8, _pu16, _pu32]),
    "TALVO_SetCANWhiteListCANID": (_u32, [_u16, _u8, _u16, _pu32]),
    "TALVO_SetCANBlackListCANID": (_u32, [_u16, _u8, _u16, _pu32]),
    "TALVO_SetCANHWSendMsg": (
        _u32,
        [_u16, _u8, _u8, _u32, _u8, _u8, _pu8, _u32, _u32],
    ),
}

_lock = threading.Lock()
_library: ctypes.CDLL | None = None
_library_path: str | None = None


def load(path: str | os.PathLike[str] | None = None, *, emulated: bool = False) -> ctypes.CDLL:
    """Loads the library once per process and returns it with every function declared.

    The library is chosen, first match wins, by ``path``, the environment variable
    ``TALVO_LIBRARY``, ``emulated=True`` (``libtalvo-emulated.so``, emulated modules instead
    of hardware), and otherwise ``libtalvo.so.2``. A bare file name is looked up by the
    dynamic loader. Every other function of the package loads the default on first use, so a
    program that wants another library calls this first. Once loaded, asking for a different
    library raises ``RuntimeError``: the library keeps its device table for the life of the
    process.
    """
    global _library, _library_path
    with _lock:
        asked = None
        if path is not None:
            asked = os.fspath(path)
        elif os.environ.get("TALVO_LIBRARY"):
            asked = os.environ["TALVO_LIBRARY"]
        elif emulated:
            asked = EMULATED_LIBRARY_NAME
        if _library is not None:
            if asked is not None and asked != _library_path:
                raise RuntimeError(
                    f"the talvo library is loaded from {_library_path} already; "
                    f"{asked} cannot be loaded in its place"
                )
            return _library
        name = asked if asked is not None else LIBRARY_NAME
        try:
            library = ctypes.CDLL(name)
        except OSError as error:
            raise OSError(
                f"cannot load the talvo library {name}: {error}. Install it, set "
                "TALVO_LIBRARY to its path, or call talvo.load(emulated=True) to try "
                "the package without hardware"
            ) from error
        for function, (restype, argtypes) in PROTOTYPES.items():
            f = getattr(library, function)
            f.restype = restype
            f.argtypes = argtypes
        _library, _library_path = library, name
        return library


def library() -> ctypes.CDLL:
    """The loaded library (loading the default one if none is), for calling the C API
    directly: every ``TALVO_`` function has its argument and result types declared."""
    return _library if _library is not None else load()


def loaded_path() -> str | None:
    """The path or name the library was loaded from; None before it is loaded."""
    return _library_path
