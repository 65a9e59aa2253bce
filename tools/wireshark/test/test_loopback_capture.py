"""A real capture on the loopback interface (dumpcap, filtered on the simulators' own
ports): the kernel's own segmentation, no relay in between, ports that no preference names.
Capturing needs root (or capture rights); the test is skipped otherwise."""
import os
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from tshark_run import TSHARK, fields, values  # noqa: E402

ORVCTL = os.environ.get("ORVCTL")
ORV_SIM = os.environ.get("ORV_SIM")
RADIO_SIM = os.environ.get("RADIO_SIM")
DUMPCAP = shutil.which("dumpcap")
pytestmark = [
    pytest.mark.skipif(TSHARK is None or DUMPCAP is None, reason="tshark/dumpcap are not installed (Debian: tshark)"),
    pytest.mark.skipif(not ORVCTL or not ORV_SIM or not RADIO_SIM, reason="ORVCTL, ORV_SIM and RADIO_SIM name the tools"),
    pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0,
                       reason="capturing on the loopback interface needs root; the relay-based tests cover the rest"),
]


def has_packet(path):
    """Whether the pcapng file holds a packet block yet."""
    data = path.read_bytes() if path.exists() else b""
    at = 0
    while at + 8 <= len(data):
        kind, length = struct.unpack_from("<II", data, at)
        if kind == 6:
            return True
        if length < 12:
            return False
        at += length
    return False


class Dumpcap:
    """dumpcap on lo with a capture filter; ready once a probe datagram of its own has
    reached the file (its "Capturing on" line comes before the filter is in place)."""

    def __init__(self, path, capture_filter):
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.bind(("127.0.0.1", 0))
        target = probe.getsockname()
        self.process = subprocess.Popen([DUMPCAP, "-q", "-i", "lo", "-f", "(%s) or udp port %d" % (capture_filter,
                                         target[1]), "-w", str(path)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.ready = threading.Event()
        self.lines = []
        threading.Thread(target=self._read, daemon=True).start()
        assert self.ready.wait(15), "dumpcap did not start: " + " ".join(self.lines)
        said = " ".join(self.lines)
        if "Capturing on" not in said:
            self.process.wait(timeout=15)
            if "permission" in said.lower():
                pytest.skip("dumpcap may not capture here (no capture rights): " + said.strip())
            pytest.fail("dumpcap ended: " + said)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if has_packet(path):
                break
            probe.sendto(b"probe", target)
            time.sleep(0.05)
        else:
            pytest.fail("dumpcap wrote no packet: " + " ".join(self.lines))
        self.probe, self.target, self.path = probe, target, path

    def _read(self):
        for line in self.process.stderr:
            self.lines.append(line)
            if "Capturing on" in line:
                self.ready.set()
        self.ready.set()

    def stop(self):
        # Everything sent before a last probe is in the file once the probe is.
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and b"last probe" not in self.path.read_bytes():
            self.probe.sendto(b"last probe", self.target)
            time.sleep(0.05)
        self.probe.close()
        self.process.terminate()
        self.process.wait(timeout=15)


def start(command):
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               text=True)
    return process, process.stdout.readline()


def quit_(process):
    process.stdin.write("quit\n")
    process.stdin.close()
    process.wait(timeout=10)


def test_real_sessions_on_loopback(tmp_path):
    sim, line = start([ORV_SIM, "--port", "0", "--udp-port", "0", "--name", "lo-station"])
    tcp_port = line.rsplit(":", 1)[1].strip()
    udp_port = sim.stdout.readline().rsplit(":", 1)[1].strip()
    radio, line = start([RADIO_SIM, "--name", "lo-radio"])
    radio_port = line.strip().rsplit(":", 1)[1]
    capture = tmp_path / "lo.pcapng"
    dumpcap = Dumpcap(capture, "tcp port %s or udp port %s or tcp port %s" % (tcp_port, udp_port, radio_port))
    try:
        for script in (["connect", "tcp", "127.0.0.1", tcp_port, ",", "request", "7", "3", "2", "68656c6c6f", ",",
                        "switch", "udp", "127.0.0.1", udp_port, ",", "request", "7", "4", "2", "0a0b"],
                       ["connect", "radio", "rfc2217://127.0.0.1:" + radio_port, ",", "request", "7", "5", "2",
                        "7eff7d"]):
            run = subprocess.run([ORVCTL, *script], capture_output=True, text=True, timeout=60)
            assert run.returncode == 0, run.stdout + run.stderr
    finally:
        dumpcap.stop()
        quit_(sim)
        quit_(radio)
    rows = fields(capture, ["orvclient.identity.name", "orvclient.fi.type", "orvclient.fi.payload",
                            "orvclient.response_in", "orvclient.request_in", "orvclient.checksum.good"])
    names = values(rows, "orvclient.identity.name")
    assert "lo-station" in names and "lo-radio" in names
    requests = [r for r in rows if r["orvclient.fi.type"] == ["1"]]
    assert len(requests) == 3 and all(r["orvclient.response_in"] for r in requests)
    assert ["7eff7d"] in [r["orvclient.fi.payload"] for r in rows if r["orvclient.fi.type"] == ["2"]]
    assert all(v == "1" for v in values(rows, "orvclient.checksum.good"))
