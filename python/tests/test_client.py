import threading

import pytest

import orvclient
from orvclient import Client, fi


def test_fi_helpers_build_and_parse_the_header():
    assert fi.request(1, 7, timeout=5) == bytes.fromhex("0101070500000000")
    header = fi.FiHeader.unpack(bytes.fromhex("0702030201090400"))
    assert (header.interface_id, header.message_type, header.message_id, header.timeout, header.handler,
            header.result, header.offset) == (7, 2, 3, 0x0102, 9, 4, 0)
    error = fi.GenericError(15, "Unidentified client, access denied")
    assert fi.GenericError.unpack(error.pack()) == error
    assert fi.GenericError.unpack(b"\x0f\x05\x00\x00\x00ab") is None  # text longer than the body
    with pytest.raises(ValueError):
        fi.FiHeader.unpack(b"\x01" * 7)
    assert fi.result_name(9) == "CriticialExepctionError" and fi.result_name(13) == "ConnectionLost"
    assert fi.result_name(11) == "Unknown"


def test_request_round_trip_and_server_info(sim):
    with Client.connect_tcp("127.0.0.1", sim.tcp) as c:
        assert c.address != 0
        response = c.request(7, 3, b"hello", timeout=2)
        assert response.ok and response.body == b"hello"
        assert (response.header.interface_id, response.header.message_type, response.header.message_id) == (
            7, fi.RESPONSE, 3)
        assert c.server_info() == ("pytest instrument", 7)
        handle = c.handle
    # Leaving the block disconnected it.
    assert c.handle == 0
    stale = Client()
    stale._handle.value = handle
    with pytest.raises(orvclient.UnknownHandle):
        stale.request(7, 3)


def test_failures_are_exceptions_named_after_their_codes(sim, closed_port):
    with Client.connect_tcp("127.0.0.1", sim.tcp) as c:
        with pytest.raises(orvclient.LocalErrorResponse) as local:
            c.request(0, 1)
        assert local.value.response.header.result == 5
        sim.command("answer off")
        with pytest.raises(orvclient.NoResponse) as failed:
            c.request(7, 4, timeout=1)
        assert failed.value.response.header.result == 4  # TimeOut, as a local error response
        assert failed.value.response.error is not None
    with pytest.raises(orvclient.LinkDown):
        Client.connect_tcp("127.0.0.1", closed_port, timeout_ms=300)
    with pytest.raises(orvclient.UnknownPort):
        Client.connect("127.0.0.1", "5556")
    with pytest.raises(orvclient.OutOfRange):
        Client.radio("COM3", network=64)


def test_each_connection_knows_its_own_events(sim):
    seen = {"a": [], "b": []}
    both = threading.Event()

    def handler(name):
        def on_event(source, message):
            seen[name].append((source, message.header.message_type, message.body))
            if seen["a"] and seen["b"]:
                both.set()
        return on_event

    states = []
    with Client.connect_tcp("127.0.0.1", sim.tcp, on_event=handler("a"), on_state=states.append) as a, \
            Client.connect_tcp("127.0.0.1", sim.tcp, on_event=handler("b")) as b:
        assert a.address != b.address
        sim.command("event 2 11 cafe")
        assert both.wait(5)
        for name in ("a", "b"):
            assert seen[name][0] == (1, fi.D_EVENT, b"\xca\xfe")
        a.send_event(2, 12, b"\x01")
    assert states and states[0] != 0


def test_device_callback_traces_and_raw_packets():
    from conftest import Sim
    sim = Sim("--event-from", "5")
    try:
        device_events, default_events = [], []
        got = threading.Event()
        traces, sent = [], []
        with Client.tcp("127.0.0.1", sim.tcp, on_event=lambda source, message: default_events.append(source)) as c:
            c.set_trace_callbacks(lambda level, code: True, lambda level, code, record: traces.append(record))
            c.activate()
            c.setup_connection(5, lambda source, message: (device_events.append(source), got.set()))
            c.set_raw_callbacks(on_send=lambda packet: sent.append(packet))
            assert c.request(2, 1, b"\x01", device=5, use_connection=True, timeout=2).ok
            sim.command("event 2 11 cafe")
            assert got.wait(5)
            c.delete_connection(5)
        assert device_events == [5] and default_events == []
        request = [p for p in sent if p[1] == 0]  # FI packets, not router messages
        assert request and request[0][2:4] == b"\x05\x00" and request[0][14:17] == bytes([2, 1, 1])
        assert any(fi.trace_text(t) for t in traces)
    finally:
        sim.stop()


def test_switch_to_udp_keeps_the_connection(sim):
    with Client.connect_tcp("127.0.0.1", sim.tcp) as c:
        c.switch_to_udp("127.0.0.1", sim.udp)
        assert c.request(7, 3, b"x", timeout=2).body == b"x"
        assert c.server_info() == ("", 0)
