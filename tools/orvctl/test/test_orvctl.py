"""orvctl as a script sees it: exit codes, stderr, and why a connect failed."""
import os
import socket
import subprocess

import pytest

ORVCTL = os.environ.get("ORVCTL")
ORV_SIM = os.environ.get("ORV_SIM")
RADIO_SIM = os.environ.get("RADIO_SIM")
pytestmark = pytest.mark.skipif(not ORVCTL or not ORV_SIM, reason="ORVCTL and ORV_SIM name the tools")


def orvctl(*args, stdin=None):
    return subprocess.run([ORVCTL, *args], input=stdin, capture_output=True, text=True, timeout=30)


@pytest.fixture
def sim(request):
    options = getattr(request, "param", [])
    p = subprocess.Popen([ORV_SIM, "--host", "127.0.0.1", "--port", "0", "--no-udp", *options], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    port = p.stdout.readline().rsplit(":", 1)[1].strip()
    yield port
    p.stdin.write("quit\n")
    p.stdin.close()
    p.wait(timeout=5)


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return str(s.getsockname()[1])


def test_version_usage_and_unknown_commands():
    v = orvctl("--version")
    assert v.returncode == 0 and v.stdout.startswith("orvctl ")
    for args in [(), ("bogus",), ("request", "x"), ("connect", "tcp")]:
        r = orvctl(*args)
        assert r.returncode == 2, args
        assert r.stderr and "usage" in r.stderr.lower() or "unknown command" in r.stderr
    assert orvctl("request", "7", "3", "2").returncode == 1  # no connection: the request fails


@pytest.mark.parametrize("sim,why", [
    (["--no-handshake"], "never completed the link handshake"),
    (["--no-ack"], "never answered AddToRouterTable"),
], indirect=["sim"])
def test_connect_failures_are_explained_and_exit_3(sim, why):
    r = orvctl("timeout", "2500", ",", "connect", "tcp", "127.0.0.1", sim)
    assert r.returncode == 3
    assert why in r.stderr
    if "AddToRouterTable" in why:
        assert "trace: " in r.stderr and "Resending AddToRouterTable" in r.stderr


def test_refused_connect_is_explained_and_exits_3():
    r = orvctl("timeout", "500", ",", "connect", "tcp", "127.0.0.1", closed_port())
    assert r.returncode == 3
    assert "nothing accepts connections" in r.stderr and "10061" in r.stderr


def test_radio_connect_says_why_it_failed():
    r = orvctl("timeout", "1500", ",", "connect", "radio", "rfc2217://127.0.0.1:" + closed_port(), "3")
    assert r.returncode == 3 and "could not be opened" in r.stderr
    # The library's own console lines go to standard error unless the user chose.
    assert "RADIO COM port" in r.stderr and "RADIO COM port" not in r.stdout
    assert "network number must be" in orvctl("connect", "radio", "COM3", "64").stderr


@pytest.mark.skipif(not RADIO_SIM, reason="RADIO_SIM names the radio simulator")
def test_radio_without_carrier_is_explained():
    p = subprocess.Popen([RADIO_SIM, "--port", "0", "--carrier", "absent"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        port = p.stdout.readline().strip().rsplit(" ", 1)[1]
        r = orvctl("timeout", "3000", ",", "connect", "radio", port)
        assert r.returncode == 3 and "reported no carrier" in r.stderr, r.stderr
    finally:
        p.stdin.write("quit\n")
        p.stdin.close()
        p.wait(timeout=5)


@pytest.mark.parametrize("args,named", [
    (("request", "7", "300", "2"), "message id '300'"),
    (("request", "256", "3", "2"), "interface '256'"),
    (("request", "7", "3", "2", "6g"), "payload '6g'"),
    (("request", "-d", "70000", "7", "3", "2"), "device address '70000'"),
    (("event", "7", "3", "abc"), "payload 'abc'"),
    (("connect", "tcp", "127.0.0.1", "70000"), "port '70000' is above 65535"),
    (("connect", "udp", "localhost", "6555"), "host 'localhost' is not a dotted IPv4 address"),
    (("connect", "udp", "127.0.0.1", "http"), "port 'http' is not a decimal number"),
    (("switch", "udp", "127.0.0.1", "99999"), "port '99999' is above 65535"),
    (("connect", "radio", "COM3", "1", "300"), "lockout key '300'"),
])
def test_bad_arguments_are_named(args, named):
    r = orvctl(*args)
    assert r.returncode == 2, r.stderr
    assert named in r.stderr and "usage: " + args[0] in r.stderr


@pytest.mark.parametrize("sim", [[]], indirect=True)
def test_commands_and_shell_exit_codes(sim):
    ok = orvctl("connect", "tcp", "127.0.0.1", sim, ",", "request", "7", "3", "2", "6869")
    assert ok.returncode == 0 and "result=Ok" in ok.stdout and ok.stderr == ""
    failed = orvctl("connect", "tcp", "127.0.0.1", sim, ",", "request", "0", "1", "2")
    assert failed.returncode == 1 and "request failed" in failed.stderr
    # shell goes on after a failure and ends with the last failure's code
    shell = orvctl("shell", stdin="request 7 1 1\nconnect tcp 127.0.0.1 %s\nrequest 7 3 2\nbogus\ninfo\n" % sim)
    assert shell.returncode == 2 and "unknown command" in shell.stderr
