#!/usr/bin/env python3
"""Writes the man pages of orvctl, orv-sim and radio-sim from their own --help.

    make-man.py BUILD_DIR            rewrite docs/man/*.1 from the tools built there
    make-man.py --check BUILD_DIR    exit 1 when a page no longer says what --help says

The OPTIONS section of each page is the tool's --help text as it stands; the rest is
written here. The test suite runs the check, so a changed --help fails until the pages
are made again.
"""
import re
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
VERSION = re.search(r'#define ORVCLIENT_VERSION_STRING "([^"]+)"',
                    (HERE.parent.parent / "include" / "orvclient" / "orvclient.h").read_text()).group(1)

TOOLS = {
    "orvctl": ("tools/orvctl/orvctl", "host tool for field instruments on the orvclient library",
               "orvctl COMMAND [ARGS] [, COMMAND [ARGS]]...",
               "orvctl drives one connection of the orvclient library from the command line: it connects over "
               "TCP, UDP or a serial radio, sends requests and events, listens for events, traces and raw packets, "
               "and switches the transport of the live connection. Commands are separated by a lone comma; "
               "\\fBorvctl shell\\fR reads them from standard input, \\fBorvctl demo\\fR walks through a session "
               "against the simulators it starts."),
    "orv-sim": ("tools/orv-sim/orv-sim", "simulated field instrument for orvclient hosts", "orv-sim [options]",
                "orv-sim is the answering side of the monitored TCP link and of UDP: a router that registers "
                "clients and devices that answer FI requests and send D-Events. It listens on loopback by default "
                "and is driven by commands on its standard input, so that hosts and tests can work without "
                "hardware."),
    "radio-sim": ("tools/radio-sim/radio-sim", "simulated Cirronet WIT radio module behind an RFC 2217 server",
                  "radio-sim [options]",
                  "radio-sim is a radio module behind an RFC 2217 port server on loopback, with an instrument "
                  "behind its far radio. A host opens it as the port rfc2217://127.0.0.1:PORT."),
}


def escape(line):
    line = line.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + line if line.startswith((".", "'")) else line


def page(name, help_text):
    _, summary, synopsis, description = TOOLS[name]
    out = ['.\\" Made by docs/man/make-man.py: OPTIONS is the program\'s own --help.',
           '.TH %s 1 "" "orvclient %s" "orvclient"' % (name.upper(), VERSION),
           ".SH NAME", "%s \\- %s" % (name.replace("-", "\\-"), summary),
           ".SH SYNOPSIS", ".B " + escape(synopsis),
           ".SH DESCRIPTION", description,
           ".SH OPTIONS", ".nf"] + [escape(line) for line in help_text.rstrip("\n").split("\n")] + [".fi"]
    if name == "orvctl":
        out += [".SH EXIT STATUS", "0 ok, 1 a request or command failed, 2 usage, 3 could not connect.",
                ".SH ENVIRONMENT", ".TP", ".B ORVCLIENT_CONSOLE",
                "stdout (the default), stderr or off: where the library writes its own console lines."]
    others = ", ".join("\\fB%s\\fR(1)" % o.replace("-", "\\-") for o in TOOLS if o != name)
    out += [".SH SEE ALSO", others + "; the guide for host developers, share/doc/orvclient/guide.md."]
    return "\n".join(out) + "\n"


def main(args):
    check = args[:1] == ["--check"]
    if check:
        args = args[1:]
    if len(args) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    build = Path(args[0])
    stale = []
    for name, (program, *_) in TOOLS.items():
        run = subprocess.run([str(build / program), "--help"], capture_output=True, text=True, timeout=30)
        text = page(name, run.stdout)
        target = HERE / (name + ".1")
        if check:
            if not target.exists() or target.read_text() != text:
                stale.append(name)
        else:
            target.write_text(text)
    if stale:
        print("man pages that no longer match --help: %s; make them again with: python3 docs/man/make-man.py %s"
              % (", ".join(stale), build), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
