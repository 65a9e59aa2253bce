#!/usr/bin/env python3
"""Writes the seed corpora of the stack fuzzers (corpus/<target>/): what an instrument
sends a registered client (the router's acknowledgement, then events, responses, requests,
control messages), framed for TCP (after the fuzzer's own Agree) and as datagrams for UDP.
Run it again after changing a seed; the files are committed."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))
ADDRESS = 0x2A   # what the router gives the client
DEVICE = 5       # the device the fuzzer's client has a logical connection to
OTHER = 1        # a device without one


def u16(v):
    return struct.pack('<H', v)


def u32(v):
    return struct.pack('<I', v)


def orv(version, kind, to, from_, counter, body, checked=True):
    """An ORV packet; checked: the checksum of method (version & 0x0F) 1 over header and
    body, otherwise 0 (not checked)."""
    size = 14 + len(body)
    head = bytes([version, kind]) + u16(to) + u16(from_) + u16(size) + u16(counter)
    checksum = (sum(head) + sum(body)) & 0xFFFFFFFF if checked else 0
    return head + u32(checksum) + body


def fi(iface, type_, message, payload=b'', timeout=0, handler=0, result=0, offset=0):
    return bytes([iface, type_, message]) + u16(timeout) + bytes([handler, result, offset]) + payload


def ack(address=ADDRESS):
    return orv(0x10, 1, 0, 0, 0, bytes([2]) + u16(address) + bytes([0]), checked=False)


def event(from_, counter=0, payload=b'\x11\x22\x33', iface=1, message=1):
    return orv(1, 0, ADDRESS, from_, counter, fi(iface, 3, message, payload))


def response(from_, counter=0, result=0):
    return orv(1, 0, ADDRESS, from_, counter, fi(7, 2, 3, b'\xA1\xB2', result=result))


def request(from_):
    return orv(1, 0, ADDRESS, from_, 0, fi(7, 1, 3, b'\x01', timeout=2))


def control(code, body=b''):
    size = 14 + len(body)
    head = bytes([code, 0]) + u16(0) + u16(0) + u16(size) + u16(0)
    return head + u32((sum(head) + sum(body)) & 0xFFFFFFFF) + body


def frame(packet, kind=4):
    return bytes([0x4D, 0x53, kind, 0]) + packet


def datagram(packet):
    return u16(len(packet)) + packet


generic_error = fi(7, 2, 3, bytes([0x0F]) + u32(4) + b'oops', result=5)
sessions = {
    'event_after_ack': [ack(), event(OTHER)],
    'events_of_the_connected_device': [ack(), event(DEVICE, 1), event(DEVICE, 2), event(DEVICE, 2)],
    'event_before_ack': [event(OTHER), ack()],
    'unchecked_event': [ack(), orv(0x81, 0, ADDRESS, OTHER, 0, fi(1, 3, 1, b'x'), checked=False)],
    'bad_checksum': [ack(), event(OTHER)[:10] + u32(0xDEADBEEF) + event(OTHER)[14:]],
    'response_without_waiter': [ack(), response(OTHER), response(DEVICE, 1, result=4)],
    'generic_error_response': [ack(), orv(1, 0, ADDRESS, OTHER, 0, generic_error)],
    'request_from_instrument': [ack(), request(OTHER)],
    'other_address': [ack(), orv(1, 0, ADDRESS + 1, OTHER, 0, fi(1, 3, 1))],
    'new_address': [ack(), event(OTHER), ack(ADDRESS + 1)],
    'short_fi_header': [ack(), orv(1, 0, ADDRESS, OTHER, 0, b'\x01\x03')],
    'empty_event': [ack(), orv(1, 0, ADDRESS, OTHER, 0, fi(1, 3, 1))],
    'size_field_short': [ack(), event(OTHER)[:6] + u16(12) + event(OTHER)[8:]],
}

corpora = {
    'fuzz_tcp_stack': {name: b''.join(frame(p) for p in packets) for name, packets in sessions.items()},
    'fuzz_udp_stack': {name: b''.join(datagram(p) for p in packets) for name, packets in sessions.items()},
}
corpora['fuzz_tcp_stack'].update({
    'ping_and_goodbye': frame(ack()) + frame(control(0x3F), kind=1) + frame(event(OTHER)) +
                        frame(control(2, u32(7) + u32(0) + u32(0)), kind=1),
    'frame_straddles_reads': frame(ack()) + frame(event(OTHER, payload=bytes(range(200)))),
})
corpora['fuzz_udp_stack'].update({
    'empty_datagram_ends': datagram(ack()) + u16(0) + datagram(event(OTHER)),
    'long_datagram': datagram(ack()) + datagram(event(OTHER, payload=bytes(1000))),
})

for target, seeds in corpora.items():
    folder = os.path.join(here, 'corpus', target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(data)
