"""Result codes of the library as exceptions, one class per code."""
from __future__ import annotations

from typing import Dict, Optional, Tuple, Type


class OrvError(Exception):
    """A call returned a result code other than 0."""

    code: int = 0

    def __init__(self, function: str, code: Optional[int] = None, detail: str = ""):
        self.function = function
        if code is not None:
            self.code = code
        text = "%s returned %d (%s)" % (function, self.code, type(self).__name__)
        super().__init__(text + (": " + detail if detail else ""))


class NoResponse(OrvError):
    """1: the request failed; ``response`` holds the local error response (its FI result
    says why: 4 time-out, 13 connection lost)."""
    code = 1

    def __init__(self, function: str, code: Optional[int] = None, detail: str = "", response=None):
        self.response = response
        super().__init__(function, code, detail)


class NullArgument(OrvError):
    code = 2


class UnknownHandle(OrvError):
    """3: no connection has this handle (disconnected, or removed by a failed activation)."""
    code = 3


class LinkDown(OrvError):
    """4: no local address: the link is not up, or none came within the wait."""
    code = 4


class OutOfRange(OrvError):
    """5 from the radio functions: the network number is not 0..63 or 255."""
    code = 5


class LocalErrorResponse(OrvError):
    """5 from a request: it named interface 0; ``response`` holds the local error response."""
    code = 5

    def __init__(self, function: str, code: Optional[int] = None, detail: str = "", response=None):
        self.response = response
        super().__init__(function, code, detail)


class Internal(OrvError):
    """6: an internal failure (an address that cannot be resolved, a radio link that
    cannot be built)."""
    code = 6


class CreateFailed(OrvError):
    code = 8


class WrongThread(OrvError):
    """9: called from a callback of the same connection (disconnect, activate, or a connect
    that would drop it): refused, nothing changed; do it from a host thread."""
    code = 9


class UnknownPort(OrvError):
    """-1: the port text selects no transport ("5555" TCP, "6555" UDP)."""
    code = -1


#: The names of result codes, as OrvResultName in orvclient.h gives them (a test compares);
#: 5 is OutOfRange from the radio functions and LocalErrorResponse from a request.
RESULT_NAMES: Dict[int, str] = {
    0: "Ok", 1: "NoResponse", 2: "NullArgument", 3: "UnknownHandle", 4: "LinkDown",
    5: "OutOfRange/LocalErrorResponse", 6: "Internal", 7: "AddressChanged", 8: "CreateFailed", 9: "WrongThread",
    -1: "UnknownPort",
}


def result_name(code: int) -> str:
    return RESULT_NAMES.get(code, "Unknown")


_BY_CODE: Dict[int, Type[OrvError]] = {
    1: NoResponse, 2: NullArgument, 3: UnknownHandle, 4: LinkDown, 5: OutOfRange, 6: Internal, 8: CreateFailed,
    9: WrongThread, -1: UnknownPort,
}


def check(function: str, code: int, allowed: Tuple[int, ...] = (0,)) -> int:
    """Returns the code when it is allowed, else raises the exception named after it."""
    if code in allowed:
        return code
    raise _BY_CODE.get(code, OrvError)(function, code)
