"""The radio: a session of orvctl with radio-sim over RFC 2217, recorded by a relay on a port
that no preference names (the heuristic finds the Telnet COM-PORT negotiation), and crafted
serial data for the framing faults."""
import os
import struct
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from pcap_relay import PcapWriter, TcpRelay, TcpStream  # noqa: E402
from tshark_run import TSHARK, fields, frames, values  # noqa: E402

ORVCTL = os.environ.get("ORVCTL")
RADIO_SIM = os.environ.get("RADIO_SIM")
pytestmark = [
    pytest.mark.skipif(TSHARK is None, reason="tshark is not installed (Debian: tshark)"),
    pytest.mark.skipif(not ORVCTL or not RADIO_SIM, reason="ORVCTL and RADIO_SIM name the tools"),
]

PAYLOAD = "7e7d68656c6c6fff"  # a flag, an escape and a Telnet IAC inside the data
SERVER_PORT = 47217


@pytest.fixture(scope="module")
def radio_session(tmp_path_factory):
    capture = tmp_path_factory.mktemp("radio") / "radio.pcap"
    sim = subprocess.Popen([RADIO_SIM, "--name", "far-station", "--session", "777"], stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    port = int(sim.stdout.readline().strip().rsplit(":", 1)[1])
    pcap = PcapWriter(str(capture))
    relay = TcpRelay(pcap, port, server_port=SERVER_PORT, split_server=7)
    try:
        run = subprocess.run([ORVCTL, "connect", "radio", "rfc2217://127.0.0.1:%d" % relay.port, ",", "request", "7",
                              "3", "2", PAYLOAD, ",", "request", "7", "4", "2", "0a0b", ",", "disconnect"],
                             capture_output=True, text=True, timeout=60)
        assert run.returncode == 0, run.stdout + run.stderr
        time.sleep(0.2)  # the relay's last copies
    finally:
        relay.close()
        sim.stdin.write("quit\n")
        sim.stdin.close()
        sim.wait(timeout=10)
        pcap.close()
    return capture


def test_com_port_options_with_names_and_values(radio_session):
    rows = fields(radio_session, ["orvclient_rfc2217.command", "orvclient_rfc2217.baudrate",
                                  "orvclient_rfc2217.datasize", "orvclient_rfc2217.parity",
                                  "orvclient_rfc2217.stopsize", "orvclient_rfc2217.control",
                                  "orvclient_rfc2217.modemstate.cd", "orvclient_rfc2217.telnet.option"])
    assert "44" in values(rows, "orvclient_rfc2217.telnet.option")
    assert "230400" in values(rows, "orvclient_rfc2217.baudrate")
    assert "8" in values(rows, "orvclient_rfc2217.datasize")
    assert "1" in values(rows, "orvclient_rfc2217.parity") and "1" in values(rows, "orvclient_rfc2217.stopsize")
    controls = values(rows, "orvclient_rfc2217.control")
    assert "3" in controls and "8" in controls and "9" in controls  # hardware flow, DTR on and off
    assert "105" in values(rows, "orvclient_rfc2217.command")  # the server's SET-CONTROL answer
    assert "1" in values(rows, "orvclient_rfc2217.modemstate.cd")


def test_command_mode_text(radio_session):
    rows = fields(radio_session, ["orvclient_radio.command", "orvclient_radio.setting", "orvclient_radio.query",
                                  "orvclient_radio.info_line", "orvclient_radio.reply", "orvclient_radio.prompt"])
    commands = values(rows, "orvclient_radio.command")
    assert "z!" in commands and "sp9" in commands and "ph78" in commands
    assert "zh?" in values(rows, "orvclient_radio.query")
    assert "0a" in values(rows, "orvclient_radio.reply") and "> " in values(rows, "orvclient_radio.prompt")
    assert any(v.startswith("WIT2410 v5.58") for v in values(rows, "orvclient_radio.info_line"))


def test_radio_frames_inside_rfc2217(radio_session):
    rows = fields(radio_session, ["frame.number", "orvclient.control.code", "orvclient.identity.name",
                                  "orvclient.identity.session_id", "orvclient.greet.token", "orvclient.agree.token",
                                  "orvclient.router.route_id", "orvclient.fi.type", "orvclient.fi.payload",
                                  "orvclient.frame.connection_index", "orvclient.response_in",
                                  "orvclient.request_in", "orvclient.checksum.good"])
    codes = values(rows, "orvclient.control.code")
    for code in ("0x06", "0x01", "0x03", "0x04", "0x02"):  # Greet, WhoAreYou, Negotiate, Agree, Goodbye
        assert code in codes
    assert values(rows, "orvclient.identity.name").count("far-station") >= 2  # WhoAreYou and Goodbye
    assert set(values(rows, "orvclient.identity.session_id")) == {"777"}
    assert values(rows, "orvclient.greet.token") and values(rows, "orvclient.agree.token")
    assert "1" in values(rows, "orvclient.router.route_id") and "2" in values(rows, "orvclient.router.route_id")
    requests = [r for r in rows if r["orvclient.fi.type"] == ["1"]]
    responses = [r for r in rows if r["orvclient.fi.type"] == ["2"]]
    assert len(requests) == 2 and len(responses) == 2
    # Un-stuffed and un-escaped: the payload comes back as it was sent.
    assert requests[0]["orvclient.fi.payload"] == [PAYLOAD] and responses[0]["orvclient.fi.payload"] == [PAYLOAD]
    for request in requests:
        assert request["orvclient.frame.connection_index"] == ["0"]
        answer = next(r for r in responses if r["frame.number"] == request["orvclient.response_in"])
        assert answer["orvclient.request_in"] == request["frame.number"]
    assert values(rows, "orvclient.checksum.good") and all(v == "1" for v in values(rows, "orvclient.checksum.good"))
    assert not frames(radio_session, "orvclient_radio.cut_short || orvclient_radio.bad_size || "
                                     "orvclient.frame.counter_gap || orvclient.orv.counter_gap")


def test_a_preference_port_decodes_without_heuristics(radio_session):
    rows = fields(radio_session, ["orvclient.identity.name"], "-o", "orvclient.rfc2217_ports:%d" % SERVER_PORT,
                  "--disable-heuristic", "orvclient_rfc2217_tcp")
    assert "far-station" in values(rows, "orvclient.identity.name")
    rows = fields(radio_session, ["orvclient.identity.name"], "--disable-heuristic", "orvclient_rfc2217_tcp")
    assert not values(rows, "orvclient.identity.name")


def stuffed(frame):
    out = bytearray([0x7E])
    for b in frame:
        out += bytes([0x7D, b ^ 0x20]) if b in (0x7D, 0x7E) else bytes([b])
    return bytes(out)


def telnet(data):
    return data.replace(b"\xff", b"\xff\xff")


def test_framing_faults_escapes_and_frames_across_segments(tmp_path):
    body = bytes([7, 3, 1, 2, 0, 0, 0, 0]) + b"\x7e\xff\x7d"
    head = struct.pack("<BBHHHH", 1, 0, 16, 1, 14 + len(body), 0)
    packet = head + struct.pack("<I", (sum(head) + sum(body)) & 0xFFFFFFFF) + body
    good = stuffed(b"MS\x24\x00" + packet)  # tag 2: connection index 2
    capture = tmp_path / "framing.pcap"
    pcap = PcapWriter(str(capture))
    stream = TcpStream(pcap, 40500, SERVER_PORT)
    stream.data(True, b"\xff\xfb\x2c")                     # WILL COM-PORT-OPTION
    stream.data(True, b"\xff\xfa\x2c\x05\x09\xff\xf0")     # SET-CONTROL DTR off: data mode
    # Garbage, then a frame cut short by the next flag, then a good frame split in three
    # segments, one of them inside an escaped IAC.
    wire = telnet(b"\x55\x55" + stuffed(b"MS\x14\x00" + packet)[:12] + good)
    cut = wire.index(b"\xff\xff") + 1
    for piece in (wire[:20], wire[20:cut], wire[cut:]):
        stream.data(False, piece)
    pcap.close()
    rows = fields(capture, ["frame.number", "orvclient.fi.payload", "orvclient.frame.connection_index",
                            "orvclient.checksum.good", "orvclient_radio.skipped"])
    decoded = [r for r in rows if r["orvclient.fi.payload"]]
    assert len(decoded) == 1 and decoded[0]["orvclient.fi.payload"] == ["7eff7d"]
    assert decoded[0]["orvclient.frame.connection_index"] == ["2"] and decoded[0]["orvclient.checksum.good"] == ["1"]
    assert len(frames(capture, "orvclient_radio.garbage")) == 1
    assert len(frames(capture, "orvclient_radio.cut_short")) == 1


def test_a_frame_size_below_14_and_a_stray_telnet_se(tmp_path):
    capture = tmp_path / "bad.pcap"
    pcap = PcapWriter(str(capture))
    stream = TcpStream(pcap, 40510, SERVER_PORT)
    stream.data(True, b"\xff\xfb\x2c")
    stream.data(False, stuffed(b"MS\x01\x00" + struct.pack("<BBHHHHI", 0x3F, 0, 0, 0, 10, 0, 0)))
    stream.data(False, b"\xff\xf0")
    pcap.close()
    assert len(frames(capture, "orvclient_radio.bad_size")) == 1
    assert len(frames(capture, "orvclient_rfc2217.malformed")) == 1


def pcapng_serial(path, chunks):
    """A pcapng file of a serial line under the user link type 147: (from_module, bytes)."""
    def block(kind, body):
        body += b"\0" * (-len(body) % 4)
        return struct.pack("<II", kind, len(body) + 12) + body + struct.pack("<I", len(body) + 12)
    out = block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1))
    out += block(1, struct.pack("<HHI", 147, 0, 0))
    for i, (from_module, data) in enumerate(chunks):
        flags = struct.pack("<HHI", 2, 4, 1 if from_module else 2) + struct.pack("<HH", 0, 0)
        body = struct.pack("<IIIII", 0, 0, i, len(data), len(data)) + data + b"\0" * (-len(data) % 4)
        out += block(6, body + flags)
    path.write_bytes(out)


def test_a_local_serial_line_under_a_user_link_type(tmp_path):
    body = bytes([7, 2, 1, 2, 0, 0, 0, 0]) + b"\x7e"
    head = struct.pack("<BBHHHH", 1, 0, 16, 1, 14 + len(body), 0)
    packet = head + struct.pack("<I", (sum(head) + sum(body)) & 0xFFFFFFFF) + body
    wire = b"> " + stuffed(b"MS\x04\x00" + packet)
    capture = tmp_path / "serial.pcapng"
    pcapng_serial(capture, [(True, wire[:9]), (False, b"\xe9\x00\x02\x7e\x4d"), (True, wire[9:])])
    user_dlt = 'uat:user_dlts:"User 0 (DLT=147)","orvclient_radio","0","","0",""'
    rows = fields(capture, ["orvclient.fi.payload", "orvclient.fi.type"], "-o", user_dlt)
    assert values(rows, "orvclient.fi.payload") == ["7e"] and values(rows, "orvclient.fi.type") == ["2"]
