"""Control-message fields, request/response matching and counter checks on a live session:
orvctl against orv-sim through a recording relay that drops one of the client's numbered
frames (a real gap: the instrument sees it too); repeats and older frames on a crafted
capture, as a link discards them."""
import os
import struct
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from pcap_relay import DropClientFrames, PcapWriter, TcpRelay, TcpStream, UdpRelay  # noqa: E402
from tshark_run import TSHARK, fields, frames, values  # noqa: E402

ORVCTL = os.environ.get("ORVCTL")
ORV_SIM = os.environ.get("ORV_SIM")
pytestmark = [
    pytest.mark.skipif(TSHARK is None, reason="tshark is not installed (Debian: tshark)"),
    pytest.mark.skipif(not ORVCTL or not ORV_SIM, reason="ORVCTL and ORV_SIM name the tools"),
]

IDENTITY = ["orvclient.control.code", "orvclient.identity.session_id", "orvclient.identity.reserved",
            "orvclient.identity.name", "orvclient.identity.info_text", "orvclient.identity.info_value",
            "orvclient.identity.version", "orvclient.timeouts.local_ms", "orvclient.timeouts.remote_ms",
            "orvclient.timeouts.lost_ms", "orvclient.timeouts.extra_length", "orvclient.negotiate.version",
            "orvclient.agree.token", "orvclient.checksum.good"]
MATCHING = ["frame.number", "orvclient.fi.type", "orvclient.fi.message", "orvclient.fi.key", "orvclient.response_in",
            "orvclient.request_in", "orvclient.response_time", "udp.port"]


@pytest.fixture(scope="module")
def session(tmp_path_factory):
    capture = tmp_path_factory.mktemp("analysis") / "session.pcap"
    sim = subprocess.Popen([ORV_SIM, "--port", "0", "--udp-port", "0", "--name", "station-7", "--session", "4242",
                            "--info-text", "bench", "--info-value", "42", "--timeouts", "9000,8000,3000"],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    tcp_port = int(sim.stdout.readline().rsplit(":", 1)[1])
    udp_port = int(sim.stdout.readline().rsplit(":", 1)[1])
    pcap = PcapWriter(str(capture))
    tcp = TcpRelay(pcap, tcp_port, split_server=7, client_filter=DropClientFrames(2))
    udp = UdpRelay(pcap, udp_port)
    try:
        script = ["connect", "tcp", "127.0.0.1", str(tcp.port), ",", "setup", "1"]
        for n in range(1, 5):
            script += [",", "event", "-c", "7", "1", "%02x" % n]
        script += [",", "request", "7", "3", "2", "68656c6c6f", ",", "request", "-c", "7", "4", "2", "aa",
                   ",", "disconnect"]
        udp_script = ["connect", "udp", "127.0.0.1", str(udp.port), ",", "request", "7", "5", "2", "0a0b"]
        for words in (script, udp_script):
            run = subprocess.run([ORVCTL, *words], capture_output=True, text=True, timeout=30)
            assert run.returncode == 0, run.stdout + run.stderr
        time.sleep(0.2)  # the relay's last copies
    finally:
        tcp.close()
        udp.close()
        sim.stdin.write("quit\n")
        sim.stdin.close()
        sim.wait(timeout=5)
        pcap.close()
    return capture


def control(rows, code):
    found = [r for r in rows if r["orvclient.control.code"] == [code]]
    assert found, "no control message %s" % code
    return found


def test_every_control_field(session):
    rows = fields(session, IDENTITY)
    assert all(v in ("True", "1") for v in values(rows, "orvclient.checksum.good"))
    who = control(rows, "0x01")[0]
    assert who["orvclient.identity.session_id"] == ["4242"] and who["orvclient.identity.reserved"] == ["0x00000000"]
    assert who["orvclient.identity.name"] == ["station-7"]
    assert who["orvclient.identity.info_text"] == ["bench"] and who["orvclient.identity.info_value"] == ["42"]
    assert who["orvclient.identity.version"] == ["3"]
    negotiate = control(rows, "0x03")[0]
    agree = control(rows, "0x04")[0]
    assert negotiate["orvclient.negotiate.version"] == ["3"] and negotiate["orvclient.timeouts.extra_length"] == ["0"]
    offered = [int(negotiate["orvclient.timeouts." + k][0]) for k in ("local_ms", "remote_ms", "lost_ms")]
    # The instrument settles the smaller ping times and the larger grace, and a token.
    agreed = [int(agree["orvclient.timeouts." + k][0]) for k in ("local_ms", "remote_ms", "lost_ms")]
    assert agreed == [min(offered[0], 9000), min(offered[1], 8000), max(offered[2], 3000)]
    assert int(agree["orvclient.agree.token"][0], 16) != 0
    # (The Goodbye's identity is checked on the radio session, where the client says it.)


def test_every_request_is_linked_to_its_response(session):
    rows = [r for r in fields(session, MATCHING) if r["orvclient.fi.type"]]
    requests = [r for r in rows if r["orvclient.fi.type"] == ["1"]]
    responses = {int(r["frame.number"][0]): r for r in rows if r["orvclient.fi.type"] == ["2"]}
    assert len(requests) == 3 and len(responses) == 3
    assert any(r["udp.port"] for r in requests)
    for request in requests:
        number = int(request["frame.number"][0])
        answer = responses[int(request["orvclient.response_in"][0])]
        assert answer["orvclient.request_in"] == [str(number)]
        assert answer["orvclient.fi.key"] == request["orvclient.fi.key"]
        assert answer["orvclient.fi.message"] == request["orvclient.fi.message"]
        assert 0 <= float(answer["orvclient.response_time"][0]) < 5
    assert not frames(session, "orvclient.fi.unanswered || orvclient.fi.unsolicited")


def test_the_dropped_frame_shows_as_a_gap_in_both_counters(session):
    gap_rows = fields(session, ["frame.number", "orvclient.frame.counter", "orvclient.frame.expected",
                                "orvclient.orv.counter", "orvclient.orv.expected", "_ws.expert.message"],
                      "-Y", "orvclient.frame.counter_gap")
    assert len(gap_rows) == 1
    row = gap_rows[0]
    assert int(row["orvclient.frame.counter"][0]) == int(row["orvclient.frame.expected"][0]) + 1
    # The second numbered packet (ORV counter 2) never arrived: 3 came when 2 was expected.
    assert row["orvclient.orv.counter"] == ["3"] and row["orvclient.orv.expected"] == ["2"]
    assert "Frame counter gap: 1 missing" in row["_ws.expert.message"][0]
    assert frames(session, "orvclient.orv.counter_gap") == [int(row["frame.number"][0])]
    assert not frames(session, "orvclient.frame.counter_repeat || orvclient.frame.counter_old || "
                               "orvclient.orv.counter_repeat || orvclient.orv.counter_old")


def orv_packet(counter, body=b"", to=1, frm=16, fi=(7, 3, 1, 2, 0, 0, 0, 0)):
    payload = bytes(fi) + body
    head = struct.pack("<BBHHHH", 1, 0, to, frm, 14 + len(payload), counter)
    return head + struct.pack("<I", (sum(head) + sum(payload)) & 0xFFFFFFFF) + payload


def frame(counter, packet, version=3, kind=4):
    low = struct.pack("<H", counter) if version == 3 else b"MS"
    return low + bytes([kind, version]) + packet


def control_message(code, body=b""):
    head = struct.pack("<BBHHHH", code, 0, 0, 0, 14 + len(body), 0)
    return head + struct.pack("<I", (sum(head) + sum(body)) & 0xFFFFFFFF) + body


def test_repeats_and_older_frames_are_flagged_and_a_whoareyou_restarts_the_count(tmp_path):
    capture = tmp_path / "counters.pcap"
    pcap = PcapWriter(str(capture))
    stream = TcpStream(pcap, 40300, 5555)
    # Frame counters 0 1 1 3 2 with ORV counters 1 2 2 5 4 (D-Events), then a WhoAreYou from
    # the instrument and a frame counted from 0 again.
    for frame_counter, orv_counter in ((0, 1), (1, 2), (1, 2), (3, 5), (2, 4)):
        stream.data(True, frame(frame_counter, orv_packet(orv_counter)))
    name = b"station-7"
    identity = struct.pack("<II", 7, 0) + struct.pack("<I", len(name)) + name
    stream.data(False, frame(0, control_message(1, identity), version=0, kind=1))
    stream.data(True, frame(0, orv_packet(5)))
    pcap.close()
    rows = fields(capture, ["frame.number", "orvclient.frame.counter"])
    first = next(int(r["frame.number"][0]) for r in rows if r["orvclient.frame.counter"])
    numbered = {first + i: i for i in range(5)}
    assert {numbered[n] for n in frames(capture, "orvclient.frame.counter_repeat")} == {2}
    assert {numbered[n] for n in frames(capture, "orvclient.frame.counter_gap")} == {3}
    assert {numbered[n] for n in frames(capture, "orvclient.frame.counter_old")} == {4}
    assert {numbered[n] for n in frames(capture, "orvclient.orv.counter_repeat")} == {2}
    assert {numbered[n] for n in frames(capture, "orvclient.orv.counter_gap")} == {3}
    assert {numbered[n] for n in frames(capture, "orvclient.orv.counter_old")} == {4}
    assert frames(capture, "orvclient.identity.name == \"station-7\"")


def test_unanswered_unsolicited_and_waiting_key_and_incomplete_bodies(tmp_path):
    capture = tmp_path / "matching.pcap"
    pcap = PcapWriter(str(capture))
    stream = TcpStream(pcap, 40400, 5555)
    request = orv_packet(0, fi=(7, 1, 9, 2, 0, 0, 0, 0))
    stream.data(True, frame(0, request, version=0))                                     # never answered
    stream.data(True, frame(0, request, version=0))                                     # same key, still waiting
    stream.data(False, frame(0, orv_packet(0, to=16, frm=1, fi=(7, 2, 8, 2, 0, 0, 0, 0)), version=0))  # no request
    stream.data(False, frame(0, control_message(1, struct.pack("<I", 7)), version=0, kind=1))     # no name
    stream.data(False, frame(0, control_message(4, struct.pack("<II", 1, 2)), version=0, kind=1))  # no lost
    pcap.close()
    rows = fields(capture, ["frame.number", "orvclient.fi.type", "orvclient.control.code"])
    numbers = [int(r["frame.number"][0]) for r in rows if r["orvclient.fi.type"] or r["orvclient.control.code"]]
    first, second, response, who, agree = numbers
    assert frames(capture, "orvclient.fi.unanswered") == [first, second]
    assert frames(capture, "orvclient.fi.key_pending") == [second]
    assert frames(capture, "orvclient.fi.unsolicited") == [response]
    assert frames(capture, "orvclient.control.incomplete") == [who, agree]
