#!/usr/bin/env python3
"""The guide's first commands, run as the guide writes them.

    run_first_steps.py GUIDE BUILD_DIR

Reads the commands under "<!-- command: simulator -->" and "<!-- command: hello-host -->"
in the guide, puts BUILD_DIR where they say "build/", starts the first in the background
(with the guide's own arguments, so on the default ports), runs the second and checks
that it exits with 0. Exit code 77 (skipped) when the default ports are taken by
something else on this machine.
"""
import socket
import subprocess
import sys


def command(lines, name):
    marker = "<!-- command: %s -->" % name
    for i, line in enumerate(lines):
        if line.strip() == marker:
            for following in lines[i + 1:]:
                if following.startswith("    ") and following.strip():
                    return following.strip().split()
            break
    sys.exit("the guide has no command under %s" % marker)


def port_free(kind, port):
    with socket.socket(socket.AF_INET, kind) as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def main():
    guide, build = sys.argv[1], sys.argv[2].rstrip("/")
    lines = open(guide, encoding="utf-8").read().splitlines()
    local = lambda words: [build + w[len("build"):] if w.startswith("build/") else w for w in words]
    simulator = local(command(lines, "simulator"))
    host = local(command(lines, "hello-host"))
    if not port_free(socket.SOCK_STREAM, 5555) or not port_free(socket.SOCK_DGRAM, 6555):
        print("ports 5555/6555 are in use on this machine: skipped")
        return 77
    print("$", " ".join(simulator), "&")
    sim = subprocess.Popen(simulator, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        first = sim.stdout.readline()
        if not first.startswith("listening "):
            print("the simulator did not start: %r" % first)
            return 1
        print("$", " ".join(host))
        try:
            return subprocess.run(host, timeout=60).returncode
        except subprocess.TimeoutExpired:
            print("hello_host timed out")
            return 1
    finally:
        try:
            sim.stdin.write("quit\n")
            sim.stdin.flush()
            sim.wait(timeout=5)
        except (OSError, subprocess.TimeoutExpired):
            sim.kill()
            sim.wait()


if __name__ == "__main__":
    sys.exit(main())
