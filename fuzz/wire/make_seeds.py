#!/usr/bin/env python3
"""Writes the seed corpora of the wire fuzzers (corpus/<target>/) from the worked examples
of the wire formats. Run it again after changing an example; the files are committed."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def u16(v):
    return struct.pack('<H', v)


def u32(v):
    return struct.pack('<I', v)


def string(s):
    return u32(len(s)) + s


def orv_header(version, type_, to, from_, size, counter, checksum):
    return bytes([version, type_]) + u16(to) + u16(from_) + u16(size) + u16(counter) + u32(checksum)


def control(code, body=b''):
    size = 14 + len(body)
    head = bytes([code, 0]) + u16(0) + u16(0) + u16(size) + u16(0)
    checksum = (sum(head) + sum(body)) & 0xFFFFFFFF
    return head + u32(checksum) + body


fi_request = bytes([0x01, 0x01, 0x07, 0x05, 0x00, 0x00, 0x00, 0x00])
unidentified = b'Unidentified client, access denied'
error_body = bytes([0x0F]) + string(unidentified)
fi_error_response = bytes([0x01, 0x02, 0x07, 0x05, 0x00, 0x00, 0x05, 0x00])
add_to_router = orv_header(1, 1, 0, 0, 18, 0, 0) + bytes([1, 0, 0, 0])
ack = orv_header(0x10, 1, 0, 0, 18, 0, 0) + bytes([2]) + u16(0x012A) + bytes([0])
timeouts = u32(30000) + u32(30000) + u32(2000) + u32(2) + bytes([1, 2])
identity_name_only = u32(7) + u32(0) + string(b'PC-HOST-UNKNOWN')
identity = identity_name_only + string(b'server') + u16(0x1234) + bytes([3])

error_packet_body = fi_error_response + error_body
corpora = {
    'fuzz_orv_packet': {
        'method1_request': orv_header(1, 0, 5, 16, 22, 1, 0x3B) + fi_request,
        'method0_request': orv_header(0, 0, 5, 16, 22, 1, 0x0E) + fi_request,
        'silent_unchecked': orv_header(0x81, 0, 5, 16, 22, 1, 0) + fi_request,
        'error_response': orv_header(1, 0, 16, 5, 14 + len(error_packet_body), 2, 0) + error_packet_body,
        'add_to_router_table': add_to_router,
        'acknowledgement': ack,
        'header_only': orv_header(1, 0, 0, 0, 14, 0, 0),
    },
    'fuzz_fi_message': {
        'request': fi_request + bytes([0x00]) + string(b''),
        'unidentified_client': fi_error_response + error_body,
        'offset_error': bytes([0x01, 0x02, 0x07, 0x05, 0x00, 0x00, 0x05, 0x00]) + bytes([0x13]) + u32(0),
        'skipped_offset': bytes([0x01, 0x02, 0x07, 0x05, 0x00, 0x00, 0x05, 0x02]) + b'\xAA\xBB' + error_body,
    },
    'fuzz_router_message': {
        'add_to_router_table': add_to_router,
        'acknowledgement': ack,
        'unknown_route': orv_header(1, 1, 0, 0, 18, 0, 0) + bytes([3, 0, 0, 0]),
    },
    'fuzz_frame_header': {
        'markers': u16(0) + bytes([0x4D, 0x53, 0x01, 0x00]) + bytes([0x4D, 0x53, 0x04, 0x02]),
        'counted_wrap': u16(0xFFFF) + bytes([0x00, 0x00, 0x01, 0x03, 0x01, 0x00, 0x54, 0x03]),
        'counted_repeat': u16(5) + bytes([0x05, 0x00, 0x01, 0x03, 0x04, 0x00, 0x01, 0x03]),
        'bad_marker_and_version': u16(0) + bytes([0x4D, 0x54, 0x01, 0x00, 0x4D, 0x53, 0x01, 0x04]),
    },
    'fuzz_control_message': {
        'ping': control(0x3F),
        'who_are_you': control(1, identity),
        'who_are_you_name_only': control(1, identity_name_only),
        'goodbye': control(2, identity),
        'negotiate': control(3, timeouts + bytes([3])),
        'negotiate_no_version': control(3, timeouts),
        'agree': control(4, timeouts + u32(0x11223344)),
        'agree_no_token': control(4, timeouts),
        'greet': control(6, u32(0xA0B0C0D0)),
        'greet_empty': control(6),
        'unchecked_who_are_you': control(1, identity)[:10] + u32(0) + identity,
    },
}

for target, seeds in corpora.items():
    folder = os.path.join(here, 'corpus', target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(data)
