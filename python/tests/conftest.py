"""A simulated instrument for the tests: ORV_SIM names orv-sim, ORVCLIENT_LIBRARY the library.

The tests use the package beside them, unless ORVCLIENT_TEST_INSTALLED=1 asks for the
installed one (a wheel in a fresh environment)."""
import os
import socket
import subprocess
import sys
from pathlib import Path

import pytest

INSTALLED = os.environ.get("ORVCLIENT_TEST_INSTALLED") == "1"
if not INSTALLED:
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent))


class Sim:
    def __init__(self, *options):
        path = os.environ.get("ORV_SIM")
        if not path:
            pytest.skip("ORV_SIM does not name orv-sim")
        self.process = subprocess.Popen([path, "--host", "127.0.0.1", "--port", "0", "--udp-port", "0", *options],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        text=True)
        self.tcp = int(self.process.stdout.readline().rsplit(":", 1)[1])
        self.udp = int(self.process.stdout.readline().rsplit(":", 1)[1])

    def command(self, line: str) -> str:
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        while True:
            answer = self.process.stdout.readline()
            if not answer or answer.startswith(("ok", "error")):
                return answer.strip()

    def stop(self):
        try:
            self.command("quit")
            self.process.wait(timeout=5)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait()


@pytest.fixture
def sim():
    s = Sim("--info-text", "pytest instrument", "--info-value", "7")
    yield s
    s.stop()


@pytest.fixture
def closed_port():
    """A loopback port nobody listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
