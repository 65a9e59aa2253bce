"""The dissector on captures of a real session (orvctl against orv-sim through a recording
relay) and on a few crafted packets: fields decoded, checksums judged, frames reassembled
across TCP segments, other ports through Decode As."""
import os
import shutil
import struct
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from pcap_relay import PcapWriter, TcpRelay, UdpRelay, TcpStream  # noqa: E402

LUA = str(Path(__file__).resolve().parent.parent / "orvclient.lua")
TSHARK = shutil.which("tshark")
ORVCTL = os.environ.get("ORVCTL")
ORV_SIM = os.environ.get("ORV_SIM")
pytestmark = [
    pytest.mark.skipif(TSHARK is None, reason="tshark is not installed (Debian: tshark)"),
    pytest.mark.skipif(not ORVCTL or not ORV_SIM, reason="ORVCTL and ORV_SIM name the tools"),
]

FIELDS = ["frame.number", "udp.port", "orvclient.control.code", "orvclient.router.route_id",
          "orvclient.router.address", "orvclient.fi.type", "orvclient.fi.interface", "orvclient.fi.message",
          "orvclient.fi.result", "orvclient.fi.payload", "orvclient.checksum.good", "orvclient.error.text",
          "orvclient.frame.version", "tcp.len"]


def tshark(capture, *extra):
    command = [TSHARK, "-n", "-X", "lua_script:" + LUA, "-r", str(capture), "-T", "fields", "-E", "separator=|",
               "-E", "occurrence=a", "-E", "aggregator=;", *extra]
    for field in FIELDS:
        command += ["-e", field]
    out = subprocess.run(command, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert "Lua: Error" not in out.stderr and "error" not in out.stderr.lower(), out.stderr
    rows = []
    for line in out.stdout.splitlines():
        values = line.split("|")
        rows.append({name: value.split(";") if value else [] for name, value in zip(FIELDS, values)})
    return rows


def values(rows, field):
    return [v for r in rows for v in r[field]]


def good(value):
    return value in ("1", "True", "true")


@pytest.fixture(scope="module")
def session(tmp_path_factory):
    capture = tmp_path_factory.mktemp("wireshark") / "session.pcap"
    sim = subprocess.Popen([ORV_SIM, "--host", "127.0.0.1", "--port", "0", "--udp-port", "0"], stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    tcp_port = int(sim.stdout.readline().rsplit(":", 1)[1])
    udp_port = int(sim.stdout.readline().rsplit(":", 1)[1])
    pcap = PcapWriter(str(capture))
    tcp = TcpRelay(pcap, tcp_port, split_server=5)
    udp = UdpRelay(pcap, udp_port)
    try:
        run = subprocess.run([ORVCTL, "connect", "tcp", "127.0.0.1", str(tcp.port), ",", "request", "7", "3", "2",
                              "68656c6c6f", ",", "switch", "udp", "127.0.0.1", str(udp.port), ",", "request", "7", "4",
                              "2", "0a0b"], capture_output=True, text=True, timeout=30)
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


def test_tcp_session_fields(session):
    rows = [r for r in tshark(session) if not r["udp.port"]]
    codes = values(rows, "orvclient.control.code")
    assert "0x01" in codes and "0x03" in codes and "0x04" in codes  # WhoAreYou, Negotiate, Agree
    assert "1" in values(rows, "orvclient.router.route_id") and "2" in values(rows, "orvclient.router.route_id")
    requests = [r for r in rows if "1" in r["orvclient.fi.type"]]
    responses = [r for r in rows if "2" in r["orvclient.fi.type"]]
    assert requests and requests[0]["orvclient.fi.interface"] == ["7"] and requests[0]["orvclient.fi.message"] == ["3"]
    assert responses and responses[0]["orvclient.fi.payload"] == ["68656c6c6f"]
    assert responses[0]["orvclient.fi.result"] == ["0"]
    checks = values(rows, "orvclient.checksum.good")
    assert checks and all(good(v) for v in checks)


def test_frames_split_across_segments_are_reassembled(session):
    rows = [r for r in tshark(session) if not r["udp.port"]]
    # The relay cut every server segment to 5 bytes or less, so each decoded server frame was
    # put together from several segments.
    server = [r for r in rows if r["tcp.len"] and int(r["tcp.len"][0]) <= 5 and r["orvclient.frame.version"]]
    assert server, "no frame decoded from the 5-byte server segments"
    assert any("2" in r["orvclient.router.route_id"] for r in server)  # the acknowledgement
    assert any("2" in r["orvclient.fi.type"] for r in server)          # the response


def test_udp_datagrams(session):
    rows = [r for r in tshark(session) if r["udp.port"]]
    assert any("1" in r["orvclient.router.route_id"] for r in rows)
    responses = [r for r in rows if "2" in r["orvclient.fi.type"]]
    assert responses and responses[0]["orvclient.fi.payload"] == ["0a0b"]
    assert all(good(v) for v in values(rows, "orvclient.checksum.good"))


def orv_packet(version, to, frm, fi_header, body, corrupt=False):
    payload = fi_header + body
    size = 14 + len(payload)
    head = struct.pack("<BBHHHH", version, 0, to, frm, size, 0)
    checksum = (sum(head) + sum(payload)) & 0xFFFFFFFF if version & 0x0F == 1 else sum(payload) & 0xFFFFFFFF
    if corrupt:
        checksum ^= 0x10
    return head + struct.pack("<I", checksum) + payload


def test_crafted_packets_bad_checksum_generic_error_and_decode_as(tmp_path):
    text = b"Unidentified client, access denied"
    error_response = orv_packet(1, 16, 5, bytes([7, 2, 3, 2, 0, 0, 5, 0]), struct.pack("<BI", 15, len(text)) + text)
    corrupted = orv_packet(0, 5, 16, bytes([7, 1, 3, 2, 0, 0, 0, 0]), b"hi", corrupt=True)
    capture = tmp_path / "crafted.pcap"
    pcap = PcapWriter(str(capture))
    pcap.udp(2, 6555, 1, 40100, error_response)
    pcap.udp(1, 40100, 2, 6555, corrupted)
    # A frame on another port, split in two segments.
    stream = TcpStream(pcap, 40200, 7777)
    frame = struct.pack("<BBBB", 0x4D, 0x53, 4, 0) + orv_packet(1, 5, 16, bytes([9, 1, 1, 1, 0, 0, 0, 0]), b"")
    stream.data(True, frame[:9])
    stream.data(True, frame[9:])
    pcap.close()

    rows = tshark(capture)
    assert rows[0]["orvclient.error.text"] == [text.decode()] and rows[0]["orvclient.fi.result"] == ["5"]
    assert good(rows[0]["orvclient.checksum.good"][0])
    assert [good(v) for v in rows[1]["orvclient.checksum.good"]] == [False]
    assert not any(r["orvclient.fi.interface"] == ["9"] for r in rows)  # port 7777 is not ours by default
    decoded = tshark(capture, "-d", "tcp.port==7777,orvclient")
    assert any(r["orvclient.fi.interface"] == ["9"] and good(r["orvclient.checksum.good"][0]) for r in decoded)
