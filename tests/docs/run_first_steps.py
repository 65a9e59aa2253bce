#!/usr/bin/env python3
"""The guide's first commands, run as the guide writes them.

    run_first_steps.py GUIDE BUILD_DIR [C_COMPILER INCLUDE_DIR LIBRARY]

Reads the commands under "<!-- command: simulator -->" and "<!-- command: hello-host -->"
in the guide, puts BUILD_DIR where they say "build/", starts the first in the background
(with the guide's own arguments, so on the default ports), runs the second and checks
that it exits with 0. Given a C compiler, the guide's smallest host (its C block) is
built against LIBRARY and run against the same simulator too. Exit code 77 (skipped) when
the default ports are taken by something else on this machine.
"""
import os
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


def smallest_host(text, compiler, include, library, out):
    """The guide's first C block, built; the path of the program."""
    source = text.split("### The smallest host", 1)[1].split("```c\n", 1)[1].split("```", 1)[0]
    with open(out + ".c", "w", encoding="utf-8") as f:
        f.write(source)
    subprocess.run([compiler, "-std=c11", "-Wall", "-Werror", "-I", include, out + ".c", library, "-o", out],
                   check=True)
    return out


def port_free(kind, port):
    with socket.socket(socket.AF_INET, kind) as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def main():
    guide, build = sys.argv[1], sys.argv[2].rstrip("/")
    text = open(guide, encoding="utf-8").read()
    lines = text.splitlines()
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
        programs = [host]
        if len(sys.argv) == 6:
            compiler, include, library = sys.argv[3:6]
            programs.append([smallest_host(text, compiler, include, library, os.path.join(build, "guide_smallest"))])
            os.environ["LD_LIBRARY_PATH"] = os.path.dirname(library)
        for program in programs:
            print("$", " ".join(program))
            try:
                code = subprocess.run(program, timeout=60).returncode
            except subprocess.TimeoutExpired:
                print("timed out")
                code = 1
            if code != 0:
                return code
        return 0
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
