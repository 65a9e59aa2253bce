"""Finding and describing the shared library.

Where it is looked for, in order: the copy inside this package (a wheel carries one), the
file that the ORVCLIENT_LIBRARY environment variable names, then the system loader's own
search. The first that loads is used; :func:`library_path` says which it was."""
from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
from pathlib import Path
from typing import Any, List, Optional, Type, TypeVar

#: Environment variable that names the library file to load.
LIBRARY_VARIABLE = "ORVCLIENT_LIBRARY"

_NAMES = ["orvclient.dll"] if os.name == "nt" else ["liborvclient.dylib"] if sys.platform == "darwin" else [
    "liborvclient.so"]

# ORV_CALL is the C calling convention (__cdecl on Windows), so CFUNCTYPE everywhere.
EventCallback = ctypes.CFUNCTYPE(None, ctypes.c_uint16, ctypes.c_int32, ctypes.POINTER(ctypes.c_uint8))
StateCallback = ctypes.CFUNCTYPE(None, ctypes.c_uint16)
RawPacketCallback = ctypes.CFUNCTYPE(None, ctypes.c_uint32, ctypes.POINTER(ctypes.c_uint8),
                                     ctypes.POINTER(ctypes.c_uint32), ctypes.POINTER(ctypes.POINTER(ctypes.c_uint8)))
TraceFilterCallback = ctypes.CFUNCTYPE(ctypes.c_uint8, ctypes.c_uint32, ctypes.c_uint16)
TraceSinkCallback = ctypes.CFUNCTYPE(None, ctypes.c_uint32, ctypes.c_uint16, ctypes.c_uint32,
                                     ctypes.POINTER(ctypes.c_uint8))

# 16-bit code units of a serial port name: wchar_t on Windows, char16_t elsewhere.
Char16Pointer = ctypes.c_wchar_p if os.name == "nt" else ctypes.POINTER(ctypes.c_uint16)

_u8, _u16, _u32, _i32 = ctypes.c_uint8, ctypes.c_uint16, ctypes.c_uint32, ctypes.c_int32
_pu16, _pu32 = ctypes.POINTER(ctypes.c_uint16), ctypes.POINTER(ctypes.c_uint32)
_cp = ctypes.c_char_p

_SIGNATURES = {
    "OrvCreateLinkTcp": [_cp, _cp, EventCallback, StateCallback, _pu32, _u32],
    "OrvCreateLinkUdp": [_cp, _cp, EventCallback, StateCallback, _pu32, _u32],
    "OrvCreateLinkCirronet": [Char16Pointer, _u8, _u8, EventCallback, StateCallback, _pu32, _u32, _u32],
    "OrvActivateLink": [_u32, _u32, _pu16],
    "OrvConnectLinkEx": [_cp, _cp, _u32, EventCallback, StateCallback, _pu32, _pu16, _u32],
    "OrvConnectLink": [_cp, _cp, _u32, EventCallback, StateCallback, _pu32, _pu16],
    "OrvConnectLinkUdp": [_cp, _cp, _u32, EventCallback, StateCallback, _pu32, _pu16, _u32],
    "OrvConnectLinkCirronet": [Char16Pointer, _u8, _u8, _u32, EventCallback, StateCallback, _pu32, _pu16, _u32, _u32],
    "OrvDisconnectLink": [_u32],
    "OrvSetupConnection": [_u32, _u16, EventCallback],
    "OrvDeleteConnection": [_u32, _u16],
    "OrvSendRequest": [_u32, _u16, _u32, _cp, _pu32, ctypes.c_void_p, _u32],
    "OrvSendEvent": [_u32, _u16, _u32, _cp, _u32],
    "OrvGetServerProtocolInfo": [_u32, ctypes.c_void_p, _pu32, _pu16],
    "SwitchLinkToTcp": [_u32, _cp, _cp, _u32, _u32],
    "SwitchLinkToUdp": [_u32, _cp, _cp, _u32, _u32],
    "SwitchLinkToCirronet": [_u32, Char16Pointer, _u8, _u8, _u32, _u32, _u32],
    "SetRawCallbacks": [_u32, RawPacketCallback, RawPacketCallback],
    "SetClientTraceCallbacks": [_u32, TraceFilterCallback, TraceSinkCallback],
}

_loaded: Optional[ctypes.CDLL] = None
_loaded_path: Optional[str] = None

_Callback = TypeVar("_Callback", bound=Any)


def null(callback_type: Type[_Callback]) -> _Callback:
    """The null pointer of a callback type: "no callback"."""
    return callback_type(0)


def candidates() -> List[str]:
    """Where the library is looked for, in order: inside this package, the file the
    environment variable names, then the system loader's own search."""
    here = Path(__file__).resolve().parent
    found = [str(here / n) for n in _NAMES if (here / n).exists()]
    named = os.environ.get(LIBRARY_VARIABLE)
    if named:
        found.append(named)
    system = ctypes.util.find_library("orvclient")
    found += [system] if system else []
    found += _NAMES
    return found


def library() -> ctypes.CDLL:
    """The loaded library, with every function's argument and result types declared."""
    global _loaded, _loaded_path
    if _loaded is not None:
        return _loaded
    errors = []
    for path in candidates():
        try:
            lib = ctypes.CDLL(path)
        except OSError as e:
            errors.append("%s: %s" % (path, e))
            continue
        for name, argtypes in _SIGNATURES.items():
            function = getattr(lib, name)
            function.argtypes = argtypes
            function.restype = _i32
        _loaded, _loaded_path = lib, path
        return lib
    raise OSError("orvclient library not found (set %s to its path); tried: %s" % (LIBRARY_VARIABLE,
                                                                                     "; ".join(errors)))


def library_path() -> str:
    """Loads the library when that has not happened yet and says which file it was."""
    library()
    assert _loaded_path is not None
    return _loaded_path


def char16(text: str) -> Any:
    """A port name as the library's 16-bit string."""
    if os.name == "nt":
        return text
    units = list(text.encode("utf-16-le"))
    words = [units[i] | (units[i + 1] << 8) for i in range(0, len(units), 2)] + [0]
    return (ctypes.c_uint16 * len(words))(*words)
