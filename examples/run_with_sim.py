#!/usr/bin/env python3
"""Starts orv-sim on free loopback ports, runs one example against it, stops the simulator.

    run_with_sim.py ORV_SIM [SIM_ARGS...] -- COMMAND [ARGS...]

"{tcp}" and "{udp}" in the command's arguments become the simulator's ports. The exit code
is the example's; 125 when the simulator did not start. An example that hangs is killed
after 60 s.
"""
import subprocess
import sys


def main():
    args = sys.argv[1:]
    if "--" not in args:
        print(__doc__, file=sys.stderr)
        return 2
    split = args.index("--")
    sim_command = args[:split] + ["--host", "127.0.0.1", "--port", "0", "--udp-port", "0"]
    command = args[split + 1:]
    sim = subprocess.Popen(sim_command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           text=True)
    try:
        tcp = sim.stdout.readline().strip()
        udp = sim.stdout.readline().strip()
        if not tcp.startswith("listening ") or not udp.startswith("udp listening "):
            print("orv-sim did not start: %r %r" % (tcp, udp), file=sys.stderr)
            return 125
        ports = {"{tcp}": tcp.rsplit(":", 1)[1], "{udp}": udp.rsplit(":", 1)[1]}
        command = [ports.get(a, a) for a in command]
        try:
            return subprocess.run(command, timeout=60).returncode
        except subprocess.TimeoutExpired:
            print("example timed out", file=sys.stderr)
            return 124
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
