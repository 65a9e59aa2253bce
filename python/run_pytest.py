#!/usr/bin/env python3
"""Runs pytest with the given arguments under an interpreter that has it; exits 77 (a
skip for CTest) with a message when none has."""
import os
import shutil
import subprocess
import sys

SKIP = 77


def has_pytest(python):
    return subprocess.run([python, "-c", "import pytest"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def main():
    candidates = [sys.executable, shutil.which("python3"), "/usr/bin/python3"]
    for python in candidates:
        if python and os.path.exists(python) and has_pytest(python):
            # Exit 5 is pytest's "no tests collected": a real failure here.
            return subprocess.run([python, "-m", "pytest", "-q", "-p", "no:cacheprovider", *sys.argv[1:]]).returncode
    print("pytest is not installed (Debian: python3-pytest): skipped")
    return SKIP


if __name__ == "__main__":
    sys.exit(main())
