#!/usr/bin/env python3
"""radio-sim's RFC 2217 server as an independent client sees it: pyserial's rfc2217://
client for the modem lines, DTR and data, and a raw socket for what pyserial does not
expose (signature, requests for current values, polls). Exit 77 (skipped) without pyserial."""
import socket
import struct
import subprocess
import sys
import time

try:
    import serial
except ImportError:
    print("skipped: python3-serial (pyserial) is not installed")
    sys.exit(77)

IAC, SB, SE, WILL = 255, 250, 240, 251
COM_PORT = 44


class Sim:
    def __init__(self, program, *args):
        self.proc = subprocess.Popen([program, "--far", "discard", *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        line = self.proc.stdout.readline().strip()
        assert line.startswith("radio-sim listening on rfc2217://127.0.0.1:"), line
        self.url = line.split(" on ")[1]
        self.port = int(self.url.rsplit(":", 1)[1])

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        while True:
            answer = self.proc.stdout.readline()
            assert answer, "radio-sim ended"
            if answer.startswith(("ok", "error")):
                return answer.strip()

    def stop(self):
        try:
            self.command("quit")
        finally:
            self.proc.wait(5)


def read_until(port, marker, seconds=2.0):
    end = time.monotonic() + seconds
    data = b""
    while marker not in data and time.monotonic() < end:
        data += port.read(port.in_waiting or 1)
    return data


def wait_cd(port, present, seconds=2.0):
    # pyserial keeps a modem state for 0.3 s before it polls again.
    end = time.monotonic() + seconds
    while port.cd != present:
        if time.monotonic() > end:
            return False
        time.sleep(0.05)
    return True


def open_port(url, **kwargs):
    # poll_modem: reading a line asks the server for the modem state now.
    return serial.serial_for_url(url + "?poll_modem", baudrate=230400, timeout=0.2, **kwargs)


def subnegotiations(data):
    """COM-PORT subnegotiations in a server's bytes, IAC doubling undone."""
    out, i = [], 0
    while i < len(data) - 1:
        if data[i] == IAC and data[i + 1] == SB:
            j, body = i + 2, bytearray()
            while j < len(data) - 1 and not (data[j] == IAC and data[j + 1] == SE):
                if data[j] == IAC and data[j + 1] == IAC:
                    j += 1
                body.append(data[j])
                j += 1
            if body and body[0] == COM_PORT:
                out.append(bytes(body[1:]))
            i = j + 2
        else:
            i += 1
    return out


def check_with_pyserial(sim):
    port = open_port(sim.url)
    try:
        assert port.cd, "carrier detect should be on with the far radio there"
        assert port.cts and port.dsr
        # pyserial raises DTR on open and then empties its input: the prompt comes anew
        # with the next rising edge (command mode), then a query is answered.
        port.dtr = False
        port.dtr = True
        assert b"> " in read_until(port, b"> "), "no prompt after DTR went high"
        port.write(b"zh?\r")
        answer = read_until(port, b"\r> ")
        assert answer.endswith(b"zh?\r0a\r> "), answer
        assert sim.command("carrier off") == "ok carrier off"
        assert wait_cd(port, False), "carrier detect should follow the carrier off command"
        assert sim.command("carrier on") == "ok carrier on"
        assert wait_cd(port, True)
    finally:
        port.close()


def check_line_format(sim):
    # Seven data bits: the module's bytes arrive garbled and the query is not understood.
    port = open_port(sim.url, bytesize=serial.SEVENBITS)
    try:
        port.dtr = False
        port.dtr = True
        port.write(b"zh?\r")
        data = read_until(port, b"0a\r> ", 0.5)
        assert b"> " not in data and b"0a" not in data, data
    finally:
        port.close()


def check_raw(sim):
    s = socket.create_connection(("127.0.0.1", sim.port), timeout=2)
    try:
        def sb(*payload):
            return bytes([IAC, SB, COM_PORT, *payload, IAC, SE])
        s.sendall(bytes([IAC, WILL, COM_PORT]) + sb(1, *struct.pack("!I", 230400)) + sb(0) + sb(1, 0, 0, 0, 0) +
                  sb(2, 0) + sb(3, 0) + sb(4, 0) + sb(5, 0) + sb(7) + sb(6))
        end, data = time.monotonic() + 2, b""
        wanted = {100, 102, 103, 104, 105, 106}
        while time.monotonic() < end:
            got = {p[0] for p in subnegotiations(data)}
            if wanted <= got and sum(1 for p in subnegotiations(data) if p[0] == 107) >= 2:
                break
            try:
                data += s.recv(4096)
            except socket.timeout:
                break
        replies = subnegotiations(data)
        modem = [p for p in replies if p[0] == 107]
        # One notification when the option started, one answer to the poll; the mask starts at 255.
        assert len(modem) >= 2 and all(p[1] & 0x80 for p in modem), replies
        assert (100, b"radio-sim") in [(p[0], p[1:]) for p in replies], replies
        rates = [struct.unpack("!I", p[1:5])[0] for p in replies if p[0] == 101]
        assert rates == [230400, 230400], rates  # the set, then the current value
        current = {p[0]: p[1] for p in replies if p[0] in (102, 103, 104, 105)}
        assert current == {102: 8, 103: 1, 104: 1, 105: 1}, current
        assert any(p[0] == 106 for p in replies), replies
    finally:
        s.close()


def main():
    sim = Sim(sys.argv[1])
    try:
        check_raw(sim)
        time.sleep(0.1)  # the server takes one client at a time
        check_with_pyserial(sim)
        check_line_format(sim)
    finally:
        sim.stop()
    print("ok")


if __name__ == "__main__":
    main()
