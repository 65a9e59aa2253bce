"""The FI header at the start of every request, response and event, and the generic error
body of error responses."""
from __future__ import annotations

import struct
from dataclasses import dataclass
from typing import Optional

HEADER_SIZE = 8
_HEADER = struct.Struct("<BBBHBBB")

NONE, REQUEST, RESPONSE, D_EVENT, C_EVENT = range(5)
MESSAGE_TYPE_NAMES = {0: "None", 1: "Request", 2: "Response", 3: "D-Event", 4: "C-Event"}
#: The names of FI results, as OrvFiResultName in orvclient.h gives them (a test compares).
RESULT_NAMES = {
    0: "Ok", 1: "Failed", 2: "Busy", 3: "Aborted", 4: "TimeOut", 5: "ProtocolError", 6: "HardwareError",
    7: "RuntimeError", 8: "PermanentHardwareError", 9: "CriticialExepctionError", 10: "ClientSoftwareError",
    13: "ConnectionLost",
}
#: The result of a request that ended because its link was lost (set by this client).
CONNECTION_LOST = 13


def message_type_name(value: int) -> str:
    return MESSAGE_TYPE_NAMES.get(value, "Unknown")


def result_name(value: int) -> str:
    return RESULT_NAMES.get(value, "Unknown")


@dataclass
class FiHeader:
    interface_id: int = 0
    message_type: int = 0
    message_id: int = 0
    timeout: int = 0  # seconds; 0 = do not wait
    handler: int = 0
    result: int = 0
    offset: int = 0

    def pack(self) -> bytes:
        return _HEADER.pack(self.interface_id, self.message_type, self.message_id, self.timeout, self.handler,
                            self.result, self.offset)

    @classmethod
    def unpack(cls, data: bytes) -> "FiHeader":
        if len(data) < HEADER_SIZE:
            raise ValueError("an FI header has 8 bytes, got %d" % len(data))
        return cls(*_HEADER.unpack_from(data))


@dataclass
class GenericError:
    code: int
    text: str

    def pack(self) -> bytes:
        raw = self.text.encode("latin-1")
        return struct.pack("<BI", self.code, len(raw)) + raw

    @classmethod
    def unpack(cls, body: bytes) -> Optional["GenericError"]:
        """The generic error at the start of a body; None when the body holds none."""
        if len(body) < 5:
            return None
        code, length = struct.unpack_from("<BI", body)
        if 5 + length > len(body):
            return None
        return cls(code, body[5:5 + length].decode("latin-1"))


@dataclass
class Message:
    """An FI message: its header and its body."""
    header: FiHeader
    body: bytes

    @classmethod
    def parse(cls, data: bytes) -> "Message":
        return cls(FiHeader.unpack(data), bytes(data[HEADER_SIZE:]))

    def pack(self) -> bytes:
        return self.header.pack() + self.body

    @property
    def ok(self) -> bool:
        return self.header.result == 0

    @property
    def error(self) -> Optional[GenericError]:
        """The generic error of a failed response."""
        return None if self.ok else GenericError.unpack(self.body)


def request(interface_id: int, message_id: int, body: bytes = b"", timeout: int = 5, handler: int = 0) -> bytes:
    """The bytes of a request: FI header, then the body."""
    return FiHeader(interface_id, REQUEST, message_id, timeout, handler).pack() + body


def event(interface_id: int, message_id: int, body: bytes = b"", handler: int = 0) -> bytes:
    """The bytes of a D-Event."""
    return FiHeader(interface_id, D_EVENT, message_id, 0, handler).pack() + body


def trace_text(record: bytes) -> str:
    """The text of a trace record (28-byte header, blob length, string length, text)."""
    if len(record) < 36:
        return ""
    (length,) = struct.unpack_from("<I", record, 32)
    return record[36:36 + length].decode("latin-1").rstrip("\r\n")
