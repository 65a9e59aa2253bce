#!/usr/bin/env python3
"""hello_ctypes: the C interface straight from Python's ctypes, without the orvclient package.

    ORVCLIENT_LIBRARY=/path/to/liborvclient.so python3 hello_ctypes.py HOST PORT

Connects, sends one request and decodes its response, counts the D-Events that arrive for a
moment, disconnects. Exit code 0 when the response was Ok. Events are counted, not
required: orv-sim sends none unless started with --event-rate N (or told "event").
"""
import ctypes
import os
import struct
import sys
import threading

CALL = ctypes.CFUNCTYPE  # ORV_CALL is the C calling convention (__cdecl on Windows)
EventCallback = CALL(None, ctypes.c_uint16, ctypes.c_int32, ctypes.POINTER(ctypes.c_uint8))
StateCallback = CALL(None, ctypes.c_uint16)
RESPONSE_BUFFER_SIZE = 65521


def load():
    path = os.environ.get("ORVCLIENT_LIBRARY")
    if not path:
        path = "orvclient.dll" if os.name == "nt" else "liborvclient.so"
    lib = ctypes.CDLL(path)
    lib.OrvCreateLinkTcp.argtypes = [ctypes.c_char_p, ctypes.c_char_p, EventCallback, StateCallback,
                                     ctypes.POINTER(ctypes.c_uint32), ctypes.c_uint32]
    lib.OrvActivateLink.argtypes = [ctypes.c_uint32, ctypes.c_uint32, ctypes.POINTER(ctypes.c_uint16)]
    lib.OrvSendRequest.argtypes = [ctypes.c_uint32, ctypes.c_uint16, ctypes.c_uint32, ctypes.c_char_p,
                                   ctypes.POINTER(ctypes.c_uint32), ctypes.c_char_p, ctypes.c_uint32]
    lib.OrvDisconnectLink.argtypes = [ctypes.c_uint32]
    for f in (lib.OrvCreateLinkTcp, lib.OrvActivateLink, lib.OrvSendRequest, lib.OrvDisconnectLink):
        f.restype = ctypes.c_int32
    return lib


def main():
    if len(sys.argv) != 3:
        print("usage: hello_ctypes.py HOST PORT", file=sys.stderr)
        return 2
    lib = load()
    events = []
    got_event = threading.Event()

    # Runs on the library's delivery thread; the bytes are valid only during the call.
    def on_event(source, length, data):
        message = ctypes.string_at(data, length)
        interface, kind, message_id = message[0], message[1], message[2]
        events.append((source, interface, kind, message_id, message[8:]))
        got_event.set()

    def on_state(address):
        print("link up, local address %d" % address if address else "link down")

    # Keep the callback objects referenced while the connection lives.
    event_cb, state_cb = EventCallback(on_event), StateCallback(on_state)
    handle = ctypes.c_uint32(0)
    r = lib.OrvCreateLinkTcp(sys.argv[1].encode(), sys.argv[2].encode(), event_cb, state_cb, ctypes.byref(handle), 9000)
    if r != 0:
        print("create: %d" % r, file=sys.stderr)
        return 3
    address = ctypes.c_uint16(0)
    r = lib.OrvActivateLink(handle, 5000, ctypes.byref(address))
    if r != 0:
        print("activate: %d" % r, file=sys.stderr)
        return 3
    print("connected, local address %d" % address.value)

    # FI header: interface, type (1 Request), message, time-out in seconds (16 bit),
    # handler, result, offset; then the payload.
    request = struct.pack("<BBBHBBB", 7, 1, 3, 2, 0, 0, 0) + b"hello"
    response = ctypes.create_string_buffer(RESPONSE_BUFFER_SIZE)
    length = ctypes.c_uint32(0)
    r = lib.OrvSendRequest(handle, 1, len(request), request, ctypes.byref(length), response, 0)
    data = response.raw[:length.value]
    ok = False
    if len(data) >= 8:
        interface, kind, message_id, timeout, handler, result, offset = struct.unpack_from("<BBBHBBB", data)
        print("request %d: interface %d, type %d, message %d, result %d, body %r"
              % (r, interface, kind, message_id, result, data[8:]))
        ok = r == 0 and result == 0 and data[8:] == b"hello"
        if result != 0 and len(data) >= 13:
            code, text_length = struct.unpack_from("<BI", data, 8)
            print("generic error %d: %s" % (code, data[13:13 + text_length].decode(errors="replace")))

    got_event.wait(3.0)
    print("%d events" % len(events))
    print("disconnect: %d" % lib.OrvDisconnectLink(handle))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
