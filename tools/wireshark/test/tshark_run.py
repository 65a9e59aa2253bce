"""Runs tshark with the dissector on a capture: fields per packet, or the packets that a
display filter selects. Two passes by default, as the links to later frames need."""
import shutil
import subprocess
from pathlib import Path

LUA = str(Path(__file__).resolve().parent.parent / "orvclient.lua")
TSHARK = shutil.which("tshark")


def run(capture, *args, two_pass=True):
    command = [TSHARK, "-n", "-X", "lua_script:" + LUA, "-r", str(capture)] + (["-2"] if two_pass else []) + list(args)
    out = subprocess.run(command, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert "Lua: Error" not in out.stderr and "Lua Error" not in out.stdout, out.stderr + out.stdout[:2000]
    return out.stdout


def fields(capture, names, *extra, two_pass=True):
    """One dict per packet: field name -> list of its values in the packet."""
    args = ["-T", "fields", "-E", "separator=|", "-E", "occurrence=a", "-E", "aggregator=;", *extra]
    for name in names:
        args += ["-e", name]
    rows = []
    for line in run(capture, *args, two_pass=two_pass).splitlines():
        values = line.split("|")
        rows.append({name: value.split(";") if value else [] for name, value in zip(names, values)})
    return rows


def frames(capture, display_filter, *extra):
    """The numbers of the packets that the display filter selects."""
    return [int(n) for n in run(capture, "-Y", display_filter, "-T", "fields", "-e", "frame.number", *extra).split()]


def values(rows, field):
    return [v for r in rows for v in r[field]]
