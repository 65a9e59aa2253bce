#!/usr/bin/env python3
"""hello_package: the orvclient package (python/, or an installed wheel).

    hello_package.py HOST PORT [UDP_PORT]

Connects, sends one request, counts the D-Events that arrive for a moment, switches the
link to UDP when a UDP port is given and sends a request over it, disconnects. Exit code 0
when the requests were answered Ok; events are counted, not required (orv-sim sends none
unless started with --event-rate N). An installed wheel loads the library it carries; the
source package the one ORVCLIENT_LIBRARY names.
"""
import sys
import threading

import orvclient
from orvclient import Client, OrvError


def main() -> int:
    if len(sys.argv) not in (3, 4):
        print("usage: hello_package.py HOST PORT [UDP_PORT]", file=sys.stderr)
        return 2
    host, port = sys.argv[1], sys.argv[2]
    print("orvclient %s from %s" % (orvclient.__version__, orvclient.library_path()))
    events = []
    got_event = threading.Event()

    def on_event(source: int, message: orvclient.Message) -> None:  # on the library's delivery thread
        events.append((source, message.header.message_id))
        got_event.set()

    def on_state(address: int) -> None:
        print("link up, local address %d" % address if address else "link down")

    try:
        with Client.connect_tcp(host, port, on_event=on_event, on_state=on_state) as c:
            print("connected to %r" % (c.server_info(),))
            r = c.request(7, 3, b"hello", timeout=2)
            print("response: result %d, body %r" % (r.header.result, r.body))
            got_event.wait(1.0)
            print("%d events" % len(events))
            if len(sys.argv) == 4:
                changed = c.switch_to_udp(host, sys.argv[3])
                print("switched to UDP%s" % (", another local address" if changed else ""))
                if not c.request(7, 3, b"over udp", timeout=2).ok:
                    return 1
            return 0 if r.ok else 1
    except OrvError as e:
        print(e, file=sys.stderr)
        return 3


if __name__ == "__main__":
    sys.exit(main())
