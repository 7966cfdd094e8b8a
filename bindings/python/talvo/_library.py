"""Loading the shared library and declaring its functions to ctypes."""

from __future__ import annotations

import ctypes
import os
import sys
import sysconfig
import threading
from ctypes import POINTER, c_uint8, c_uint16, c_uint32

#: The installed library, found by the dynamic loader's search path.
LIBRARY_NAME = "libtalvo.so.2"
#: The library with emulated modules in place of hardware.
EMULATED_LIBRARY_NAME = "libtalvo-emulated.so"
#: The Debian package libtalvo-emulated keeps it in a directory of its own, off the loader's
#: path, so that no program is linked to it by accident (``{}``: the interpreter's multiarch
#: triplet, as in x86_64-linux-gnu).
EMULATED_PACKAGE_PATH = "/usr/lib/{}/talvo-emulated/" + EMULATED_LIBRARY_NAME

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



class ExFrame(ctypes.Structure):
    """``TALVO_ExFrame``: one received frame with the host time its report was read."""

    _fields_ = [
        ("size", c_uint32),
        ("canId", c_uint32),
        ("isExtended", c_uint8),
        ("isRtr", c_uint8),
        ("dlc", c_uint8),
        ("dlcWordHighByte", c_uint8),
        ("data", c_uint8 * 8),
        ("trailerWord1", c_uint32),
        ("trailerWord2", c_uint32),
        ("reserved", c_uint32),
        ("hostTimeNs", ctypes.c_int64),
    ]


class ExClock(ctypes.Structure):
    _fields_ = [
        ("size", c_uint32),
        ("reserved", c_uint32),
        ("hostTimeNs", ctypes.c_int64),
        ("wallTimeNs", ctypes.c_int64),
        ("offsetNs", ctypes.c_int64),
    ]


class ExCounters(ctypes.Structure):
    _fields_ = [("size", c_uint32), ("reserved", c_uint32)] + [
        (name, ctypes.c_uint64)
        for name in (
            "rxFramesStored", "rxFramesDropped", "rxPacketsMalformed", "txFramesAccepted",
            "txFramesSent", "txFramesLost", "reportsWritten", "writeErrors", "readErrors",
            "unsolicitedReplies", "exchangeTimeouts", "rxFramesMissed",
        )
    ]


class ExDeviceState(ctypes.Structure):
    _fields_ = [
        ("size", c_uint32),
        ("state", c_uint32),
        ("reason", c_uint32),
        ("osError", ctypes.c_int32),
        ("sinceNs", ctypes.c_int64),
    ]


class ExSkip(ctypes.Structure):
    _fields_ = [
        ("size", c_uint32),
        ("reason", c_uint32),
        ("pid", c_uint32),
        ("osError", ctypes.c_int32),
        ("vendorId", c_uint16),
        ("productId", c_uint16),
        ("usagePage", c_uint16),
        ("usage", c_uint16),
        ("path", ctypes.c_char * 512),
        ("node", ctypes.c_char * 64),
    ]


_handle = ctypes.c_ssize_t  # TALVO_ExHandle, an integer as wide as a pointer

# The extensions of talvo_ex.h, declared when the library has them (TALVO_ExVersion tells).
EX_PROTOTYPES: dict[str, tuple[type, list[type]]] = {
    "TALVO_ExVersion": (_u32, []),
    "TALVO_ExWaitRx": (_u32, [_u16, _u8, _u32, _pu32, _pu8]),
    "TALVO_ExGetRxHandle": (_u32, [_u16, _u8, POINTER(_handle)]),
    "TALVO_ExTakeRx": (_u32, [_u16, _u8, POINTER(ExFrame), _u32, _pu32]),
    "TALVO_ExGetClock": (_u32, [POINTER(ExClock)]),
    "TALVO_ExGetCounters": (_u32, [_u16, _u8, POINTER(ExCounters)]),
    "TALVO_ExGetDeviceState": (_u32, [_u16, POINTER(ExDeviceState)]),
    "TALVO_ExDrainTx": (_u32, [_u16, _u8, _u32]),
    "TALVO_ExGetScanSkips": (_u32, [POINTER(ExSkip), _u32, _pu32]),
    "TALVO_ExStatusText": (ctypes.c_char_p, [_u32]),
    "TALVO_ExStatusName": (ctypes.c_char_p, [_u32]),
}

_lock = threading.Lock()
_library: ctypes.CDLL | None = None
# What load() was asked for (a name, a path) and the file that answered it.
_library_asked: str | None = None
_library_path: str | None = None


def load(path: str | os.PathLike[str] | None = None, *, emulated: bool = False) -> ctypes.CDLL:
    """Loads the library once per process and returns it with every function declared.

    The library is chosen, first match wins, by ``path``, the environment variable
    ``TALVO_LIBRARY``, ``emulated=True`` (``libtalvo-emulated.so``, emulated modules instead
    of hardware: looked up by the dynamic loader, then in the directory of the Debian package
    libtalvo-emulated), and otherwise ``libtalvo.so.2``. A bare file name is looked up by the
    dynamic loader. Every other function of the package loads the default on first use, so a
    program that wants another library calls this first. Once loaded, asking for a different
    library raises ``RuntimeError``: the library keeps its device table for the life of the
    process.
    """
    global _library, _library_asked, _library_path
    with _lock:
        asked = None
        if path is not None:
            asked = os.fspath(path)
        elif os.environ.get("TALVO_LIBRARY"):
            asked = os.environ["TALVO_LIBRARY"]
        elif emulated:
            asked = EMULATED_LIBRARY_NAME
        if _library is not None:
            if asked is not None and asked not in (_library_asked, _library_path):
                raise RuntimeError(
                    f"the talvo library is loaded from {_library_path} already; "
                    f"{asked} cannot be loaded in its place"
                )
            return _library
        name = asked if asked is not None else LIBRARY_NAME
        candidates = _emulated_candidates() if asked == EMULATED_LIBRARY_NAME else [name]
        errors = []
        for candidate in candidates:
            try:
                library = ctypes.CDLL(candidate)
                break
            except OSError as error:
                errors.append(str(error))
        else:
            raise OSError(_load_failure(name, candidates, errors))
        prototypes = dict(PROTOTYPES)
        if hasattr(library, "TALVO_ExVersion"):
            prototypes.update(EX_PROTOTYPES)
        for function, (restype, argtypes) in prototypes.items():
            f = getattr(library, function)
            f.restype = restype
            f.argtypes = argtypes
        _library, _library_asked, _library_path = library, name, candidate
        return library


def _emulated_candidates() -> list[str]:
    """Where ``emulated=True`` looks, in order: the bare name, for the dynamic loader's search
    (``LD_LIBRARY_PATH``, or the library directory that ``cmake --install`` fills), then the
    Debian package's directory."""
    candidates = [EMULATED_LIBRARY_NAME]
    multiarch = sysconfig.get_config_var("MULTIARCH") or getattr(
        sys.implementation, "_multiarch", None
    )
    if multiarch:
        candidates.append(EMULATED_PACKAGE_PATH.format(multiarch))
    return candidates


def _load_failure(name: str, candidates: list[str], errors: list[str]) -> str:
    """The message of a failed load: what was tried, and what to do about it."""
    tried = "; ".join(errors)
    if name == EMULATED_LIBRARY_NAME:
        return (
            f"cannot load the emulated talvo library ({tried}). On Debian, install the "
            f"package libtalvo-emulated (sudo apt install libtalvo-emulated, or its .deb); "
            f"from a source build, set TALVO_LIBRARY to the path of {EMULATED_LIBRARY_NAME} "
            f"(build/platform/sim/emulated/) or call talvo.load(\"/path/to/{EMULATED_LIBRARY_NAME}\")"
        )
    if name == LIBRARY_NAME:
        return (
            f"cannot load the talvo library ({tried}). On Debian, install the package "
            f"libtalvo2; from a source build, install it (cmake --install) or set "
            f"TALVO_LIBRARY to its path. Without hardware, talvo.load(emulated=True) loads "
            f"the library with emulated modules (package libtalvo-emulated)"
        )
    return f"cannot load the talvo library {name} ({tried}): check the path"


def library() -> ctypes.CDLL:
    """The loaded library (loading the default one if none is), for calling the C API
    directly: every ``TALVO_`` function has its argument and result types declared."""
    return _library if _library is not None else load()


def has_extensions() -> bool:
    """Whether the loaded library has the ``TALVO_Ex`` calls (a build with
    ``TALVO_EXTENSIONS=OFF`` has only the 38)."""
    return hasattr(library(), "TALVO_ExVersion")


def loaded_path() -> str | None:
    """The path the library was loaded from, or the bare name the dynamic loader found it by;
    None before it is loaded."""
    return _library_path


def status_text(status: int) -> str | None:
    """The library's own words for a status code (``TALVO_ExStatusText``), or None when no
    library is loaded yet, when it has no such call, or when it knows no such code. Never loads
    the library: an exception's message must not depend on a load that may itself fail."""
    lib = _library
    f = getattr(lib, "TALVO_ExStatusText", None) if lib is not None else None
    if f is None:
        return None
    text = f(status)
    return text.decode() if text is not None else None
