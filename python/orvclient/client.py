"""One connection to an instrument, with context-manager lifetime."""
from __future__ import annotations

import ctypes
from typing import Any, Callable, Dict, Optional, Tuple

from . import _library as L
from . import fi
from .errors import LinkDown, LocalErrorResponse, NoResponse, OrvError, UnknownHandle, check

RESPONSE_BUFFER_SIZE = 65521
WAIT_FOREVER = 0xFFFFFFFF
DEFAULT_LINK_TIME_MS = 9000

EventHandler = Callable[[int, fi.Message], None]        # (source address, message)
StateHandler = Callable[[int], None]                      # new local address, 0 = down
RawHandler = Callable[[bytes], Optional[bytes]]           # packet -> replacement or None
TraceFilter = Callable[[int, int], bool]                  # (level, code)
TraceSink = Callable[[int, int, bytes], None]             # (level, code, record)


class Client:
    """A connection. Create it with :meth:`tcp`, :meth:`udp` or :meth:`radio`, then
    :meth:`activate`; or in one step with :meth:`connect_tcp` and its siblings. Leaving a
    ``with`` block disconnects.

    Callbacks are Python callables. They run on library threads (see the C header): keep
    them short, and do not call :meth:`request`, a switch or :meth:`disconnect` of the same
    client from inside one. Each client wraps its own callables, so a closure knows which
    connection it serves.
    """

    def __init__(self, on_event: Optional[EventHandler] = None, on_state: Optional[StateHandler] = None):
        self._lib = L.library()
        self._handle = ctypes.c_uint32(0)
        self.address = 0
        self._on_event = on_event
        self._on_state = on_state
        # Every C callback object lives as long as the client: the library keeps the pointers.
        self._event_cb = L.EventCallback(self._deliver_event) if on_event else L.null(L.EventCallback)
        self._state_cb = L.StateCallback(self._deliver_state)
        self._device_cbs: Dict[int, Any] = {}
        self._raw_cbs: Tuple[Any, ...] = ()
        self._trace_cbs: Tuple[Any, ...] = ()
        self._response = ctypes.create_string_buffer(RESPONSE_BUFFER_SIZE)

    # ---- creation ------------------------------------------------------------------

    @classmethod
    def tcp(cls, host: str, port, link_time_ms: int = DEFAULT_LINK_TIME_MS, **callbacks) -> "Client":
        c = cls(**callbacks)
        c._call("OrvCreateLinkTcp", host.encode(), str(port).encode(), c._event_cb, c._state_cb,
                ctypes.byref(c._handle), link_time_ms)
        return c

    @classmethod
    def udp(cls, host: str, port, **callbacks) -> "Client":
        c = cls(**callbacks)
        c._call("OrvCreateLinkUdp", host.encode(), str(port).encode(), c._event_cb, c._state_cb,
                ctypes.byref(c._handle), 0)
        return c

    @classmethod
    def radio(cls, port_name: str, network: int = 0, lockout_key: int = 0, link_time_ms: int = DEFAULT_LINK_TIME_MS,
              carrier_from_ring: bool = False, **callbacks) -> "Client":
        """A radio connection; port_name is COM3, \\\\.\\COM10, /dev/ttyUSB0 or rfc2217://host:port."""
        c = cls(**callbacks)
        c._call("OrvCreateLinkCirronet", L.char16(port_name), network, lockout_key, c._event_cb, c._state_cb,
                ctypes.byref(c._handle), link_time_ms, 1 if carrier_from_ring else 0)
        return c

    def activate(self, timeout_ms: int = 5000) -> int:
        """Builds the link and waits for the local address, which it returns. On LinkDown
        the connection is gone: create a new client."""
        address = ctypes.c_uint16(0)
        try:
            self._call("OrvActivateLink", self._handle.value, timeout_ms, ctypes.byref(address))
        except LinkDown:
            self._handle.value = 0  # a failed wait has removed the connection
            raise
        self.address = address.value
        return self.address

    @classmethod
    def connect(cls, host: str, port: str, timeout_ms: int = 5000, link_time_ms: Optional[int] = None,
                **callbacks) -> "Client":
        """OrvConnectLink(Ex): the port text picks the transport ("5555" TCP, "6555" UDP)."""
        c = cls(**callbacks)
        address = ctypes.c_uint16(0)
        if link_time_ms is None:
            c._call("OrvConnectLink", host.encode(), port.encode(), timeout_ms, c._event_cb, c._state_cb,
                    ctypes.byref(c._handle), ctypes.byref(address))
        else:
            c._call("OrvConnectLinkEx", host.encode(), port.encode(), timeout_ms, c._event_cb, c._state_cb,
                    ctypes.byref(c._handle), ctypes.byref(address), link_time_ms)
        c.address = address.value
        return c

    @classmethod
    def connect_tcp(cls, host: str, port, timeout_ms: int = 5000, link_time_ms: int = DEFAULT_LINK_TIME_MS,
                    trace_sink: Optional[TraceSink] = None, **callbacks) -> "Client":
        """Create and activate over TCP; a trace sink given here sees the activation too."""
        c = cls.tcp(host, port, link_time_ms, **callbacks)
        if trace_sink is not None:
            c.set_trace_callbacks(None, trace_sink)
        c.activate(timeout_ms)
        return c

    @classmethod
    def connect_udp(cls, host: str, port, timeout_ms: int = 5000, **callbacks) -> "Client":
        """OrvConnectLinkUdp: always UDP, whatever the port."""
        c = cls(**callbacks)
        address = ctypes.c_uint16(0)
        c._call("OrvConnectLinkUdp", host.encode(), str(port).encode(), timeout_ms, c._event_cb, c._state_cb,
                ctypes.byref(c._handle), ctypes.byref(address), 0)
        c.address = address.value
        return c

    @classmethod
    def connect_radio(cls, port_name: str, network: int = 0, lockout_key: int = 0, timeout_ms: int = 5000,
                      link_time_ms: int = DEFAULT_LINK_TIME_MS, carrier_from_ring: bool = False,
                      **callbacks) -> "Client":
        c = cls(**callbacks)
        address = ctypes.c_uint16(0)
        c._call("OrvConnectLinkCirronet", L.char16(port_name), network, lockout_key, timeout_ms, c._event_cb,
                c._state_cb, ctypes.byref(c._handle), ctypes.byref(address), link_time_ms,
                1 if carrier_from_ring else 0)
        c.address = address.value
        return c

    # ---- lifetime ------------------------------------------------------------------

    @property
    def handle(self) -> int:
        return self._handle.value

    def disconnect(self) -> None:
        """Ends the connection; no callback of it runs after this returns."""
        if self._handle.value == 0:
            return
        handle, self._handle.value = self._handle.value, 0
        self.address = 0
        check("OrvDisconnectLink", self._lib.OrvDisconnectLink(handle), allowed=(0, UnknownHandle.code))

    close = disconnect

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc) -> None:
        self.disconnect()

    def __del__(self):
        try:
            self.disconnect()
        except Exception:
            pass

    # ---- traffic -------------------------------------------------------------------

    def setup_connection(self, device: int, on_event: Optional[EventHandler] = None) -> None:
        """A logical connection to a device; its events go to on_event (or the default)."""
        if on_event is None:
            cb = L.null(L.EventCallback)
        else:
            handler = on_event

            def deliver(source: int, length: int, data: Any) -> None:
                handler(source, _message(length, data))
            cb = L.EventCallback(deliver)
        self._call("OrvSetupConnection", self._handle.value, device, cb)
        self._device_cbs[device] = cb

    def delete_connection(self, device: int) -> None:
        self._call("OrvDeleteConnection", self._handle.value, device)

    def send_request(self, device: int, request: bytes, use_connection: bool = False) -> fi.Message:
        """Sends request bytes (FI header first) and returns the response. Raises
        NoResponse (with .response, the local error response) when it failed."""
        length = ctypes.c_uint32(0)
        code = self._lib.OrvSendRequest(self._handle.value, device, len(request), request, ctypes.byref(length),
                                        self._response, 1 if use_connection else 0)
        data = self._response.raw[:length.value]
        response = fi.Message.parse(data) if len(data) >= fi.HEADER_SIZE else None
        if code == NoResponse.code:
            result = response.header.result if response else -1
            raise NoResponse("OrvSendRequest", code, "FI result %s(%d)" % (fi.result_name(result), result),
                             response=response)
        if code == LocalErrorResponse.code:
            raise LocalErrorResponse("OrvSendRequest", code, response=response)
        check("OrvSendRequest", code)
        if response is None:  # 0 comes only with a response; one without its FI header is none
            raise OrvError("OrvSendRequest", code, "a response of %d bytes, shorter than its FI header" % len(data))
        return response

    def request(self, interface_id: int, message_id: int, body: bytes = b"", device: int = 1, timeout: int = 5,
                handler: int = 0, use_connection: bool = False) -> fi.Message:
        """Builds the FI header, sends the request and returns the response."""
        return self.send_request(device, fi.request(interface_id, message_id, body, timeout, handler), use_connection)

    def send_event(self, interface_id: int, message_id: int, body: bytes = b"", device: int = 1,
                   use_connection: bool = False) -> None:
        data = fi.event(interface_id, message_id, body)
        self._call("OrvSendEvent", self._handle.value, device, len(data), data, 1 if use_connection else 0)

    def server_info(self) -> Tuple[str, int]:
        """The server information text and value of the current link (UDP: empty)."""
        buffer = ctypes.create_string_buffer(1024)
        length = ctypes.c_uint32(len(buffer))
        value = ctypes.c_uint16(0)
        self._call("OrvGetServerProtocolInfo", self._handle.value, buffer, ctypes.byref(length), ctypes.byref(value))
        return buffer.raw[:min(length.value, len(buffer) - 1)].decode("latin-1"), value.value

    # ---- switching -----------------------------------------------------------------

    def switch_to_tcp(self, host: str, port, timeout_ms: int = 5000,
                      link_time_ms: int = DEFAULT_LINK_TIME_MS) -> bool:
        """Moves the connection to TCP; True when the router gave another address (7)."""
        return self._switch("SwitchLinkToTcp", host.encode(), str(port).encode(), timeout_ms, link_time_ms)

    def switch_to_udp(self, host: str, port, timeout_ms: int = 5000) -> bool:
        return self._switch("SwitchLinkToUdp", host.encode(), str(port).encode(), timeout_ms, 0)

    def switch_to_radio(self, port_name: str, network: int = 0, lockout_key: int = 0, timeout_ms: int = 5000,
                        link_time_ms: int = DEFAULT_LINK_TIME_MS, carrier_from_ring: bool = False) -> bool:
        return self._switch("SwitchLinkToCirronet", L.char16(port_name), network, lockout_key, timeout_ms,
                            link_time_ms, 1 if carrier_from_ring else 0)

    # ---- observation ---------------------------------------------------------------

    def set_raw_callbacks(self, on_receive: Optional[RawHandler] = None, on_send: Optional[RawHandler] = None) -> None:
        """Callables that see every packet (ORV header first); one that returns bytes has
        them copied over the packet from byte 0."""
        receive, send = _raw(on_receive), _raw(on_send)
        self._call("SetRawCallbacks", self._handle.value, receive, send)
        self._raw_cbs = (receive, send)

    def set_trace_callbacks(self, trace_filter: Optional[TraceFilter] = None,
                            sink: Optional[TraceSink] = None) -> None:
        """Trace records (see fi.trace_text) reach sink while it is set, filtered by
        trace_filter(level, code) when given."""
        f = L.null(L.TraceFilterCallback)
        if trace_filter is not None:
            wanted = trace_filter

            def filter_call(level: int, code: int) -> int:
                return 1 if wanted(level, code) else 0
            f = L.TraceFilterCallback(filter_call)
        s = L.null(L.TraceSinkCallback)
        if sink is not None:
            take = sink

            def sink_call(level: int, code: int, length: int, data: Any) -> None:
                take(level, code, ctypes.string_at(data, length))
            s = L.TraceSinkCallback(sink_call)
        self._call("SetClientTraceCallbacks", self._handle.value, f, s)
        self._trace_cbs = (f, s)

    # ---- inside --------------------------------------------------------------------

    def _call(self, function: str, *args) -> int:
        return check(function, getattr(self._lib, function)(*args))

    def _switch(self, function: str, *args) -> bool:
        code = check(function, getattr(self._lib, function)(self._handle.value, *args), allowed=(0, 7))
        return code == 7

    def _deliver_event(self, source: int, length: int, data) -> None:
        if self._on_event is not None:
            self._on_event(source, _message(length, data))

    def _deliver_state(self, address: int) -> None:
        self.address = address
        if self._on_state is not None:
            self._on_state(address)


def _message(length: int, data) -> fi.Message:
    return fi.Message.parse(ctypes.string_at(data, length))


def _raw(handler: Optional[RawHandler]) -> Any:
    if handler is None:
        return L.null(L.RawPacketCallback)
    see = handler
    kept: Dict[str, Any] = {}

    def call(length: int, packet: Any, replacement_length: Any, replacement_data: Any) -> None:
        replacement = see(ctypes.string_at(packet, length))
        if replacement:
            buffer = ctypes.create_string_buffer(bytes(replacement), len(replacement))
            kept["buffer"] = buffer  # the library copies it after the callback returns
            replacement_length[0] = len(replacement)
            replacement_data[0] = ctypes.cast(buffer, ctypes.POINTER(ctypes.c_uint8))
    return L.RawPacketCallback(call)
