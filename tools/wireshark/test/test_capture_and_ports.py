"""What orvctl capture writes decodes as a wire capture does; the dissector's FI result names
are the header's; other ports through preferences and heuristics."""
import os
import re
import struct
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from pcap_relay import PcapWriter, TcpStream  # noqa: E402
from tshark_run import LUA, TSHARK, fields, frames, values  # noqa: E402

ORVCTL = os.environ.get("ORVCTL")
ORV_SIM = os.environ.get("ORV_SIM")
HEADER = Path(__file__).resolve().parents[3] / "include" / "orvclient" / "orvclient.h"
needs_tshark = pytest.mark.skipif(TSHARK is None, reason="tshark is not installed (Debian: tshark)")
needs_tools = pytest.mark.skipif(not ORVCTL or not ORV_SIM, reason="ORVCTL and ORV_SIM name the tools")


def test_fi_result_names_are_the_headers():
    header = HEADER.read_text()
    body = header[header.index("OrvFiResultName(uint32_t"):]
    body = body[:body.index("default:")]
    from_header = {int(n): name for n, name in re.findall(r'case (\d+): return "([^"]+)";', body)}
    lua = Path(LUA).read_text()
    table = lua[lua.index("-- BEGIN FI RESULTS"):lua.index("-- END FI RESULTS")]
    from_lua = {int(n): name for n, name in re.findall(r'\[(\d+)\] = "([^"]+)"', table)}
    assert from_header and from_lua == from_header
    assert from_header[13] == "ConnectionLost"


@needs_tshark
@needs_tools
def test_orvctl_capture_decodes_like_a_udp_capture(tmp_path):
    capture = tmp_path / "orvctl.pcapng"
    sim = subprocess.Popen([ORV_SIM, "--port", "0", "--no-udp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
    try:
        port = sim.stdout.readline().rsplit(":", 1)[1].strip()
        run_ = subprocess.run([ORVCTL, "connect", "tcp", "127.0.0.1", port, ",", "capture", str(capture), ",",
                               "setup", "1", ",", "request", "7", "3", "2", "68656c6c6f", ",", "request", "-c", "7",
                               "4", "2", "aa", ",", "request", "-c", "7", "5", "2", "bb", ",", "capture", "off"],
                              capture_output=True, text=True, timeout=30)
        assert run_.returncode == 0, run_.stdout + run_.stderr
        assert "capture: 6 packets written" in run_.stdout
    finally:
        sim.stdin.write("quit\n")
        sim.stdin.close()
        sim.wait(timeout=5)
    rows = fields(capture, ["frame.number", "ip.src", "udp.dstport", "orvclient.fi.type", "orvclient.orv.counter",
                            "orvclient.response_in", "orvclient.request_in", "orvclient.checksum.good"])
    assert len(rows) == 6
    requests = [r for r in rows if r["orvclient.fi.type"] == ["1"]]
    assert [r["ip.src"] for r in requests] == [["127.0.0.1"]] * 3
    assert all(r["orvclient.response_in"] for r in requests)
    assert [r["orvclient.orv.counter"] for r in requests] == [["0"], ["1"], ["2"]]
    assert values(rows, "orvclient.checksum.good") == ["1"] * 6
    assert "6555" in values(rows, "udp.dstport")
    assert not frames(capture, "_ws.expert.severity >= warning")
    capinfos = subprocess.run(["capinfos", str(capture)], capture_output=True, text=True)
    if capinfos.returncode == 0:
        assert "raw callbacks" in capinfos.stdout


@needs_tools
def test_orvctl_help_names_capture_and_capture_wants_a_connection():
    help_text = subprocess.run([ORVCTL, "--help"], capture_output=True, text=True).stdout
    assert "capture FILE.pcapng" in help_text
    refused = subprocess.run([ORVCTL, "capture", "x.pcapng"], capture_output=True, text=True)
    assert refused.returncode == 1 and "connect first" in refused.stderr


def orv_packet(fi, body=b"", to=1, frm=16):
    payload = bytes(fi) + body
    head = struct.pack("<BBHHHH", 1, 0, to, frm, 14 + len(payload), 0)
    return head + struct.pack("<I", (sum(head) + sum(payload)) & 0xFFFFFFFF) + payload


@needs_tshark
def test_other_ports_by_preference_and_by_heuristics(tmp_path):
    capture = tmp_path / "ports.pcap"
    pcap = PcapWriter(str(capture))
    stream = TcpStream(pcap, 40600, 7777)
    stream.data(True, b"MS\x04\x00" + orv_packet([9, 1, 1, 1, 0, 0, 0, 0]))
    pcap.udp(1, 40700, 2, 7778, orv_packet([9, 3, 2, 0, 0, 0, 0, 0], b"\x01"))
    pcap.udp(1, 40701, 2, 7779, b"not an ORV packet at all")
    pcap.close()
    interfaces = ["orvclient.fi.interface", "udp.port"]
    found = fields(capture, interfaces)
    assert len([r for r in found if r["orvclient.fi.interface"] == ["9"]]) == 2  # heuristics, TCP and UDP
    assert not any(r["orvclient.fi.interface"] and "40701" in r["udp.port"] for r in found)
    plain = fields(capture, interfaces, "--disable-heuristic", "orvclient_tcp", "--disable-heuristic", "orvclient_udp_udp")
    assert not values(plain, "orvclient.fi.interface")
    by_preference = fields(capture, interfaces, "--disable-heuristic", "orvclient_tcp", "--disable-heuristic",
                           "orvclient_udp_udp", "-o", "orvclient.tcp_ports:5555,7777", "-o",
                           "orvclient.udp_ports:7778")
    assert len(values(by_preference, "orvclient.fi.interface")) == 2
