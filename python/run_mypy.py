#!/usr/bin/env python3
"""Type-checks the package (files from pyproject.toml) with mypy under an interpreter that
has it; exits 77 (a skip for CTest) when none has."""
import os
import shutil
import subprocess
import sys

SKIP = 77


def main():
    for python in [sys.executable, shutil.which("python3"), "/usr/bin/python3"]:
        if python and os.path.exists(python) and subprocess.run(
                [python, "-c", "import mypy"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
            return subprocess.run([python, "-m", "mypy", *sys.argv[1:]]).returncode
    print("mypy is not installed (Debian: python3-mypy): skipped")
    return SKIP


if __name__ == "__main__":
    sys.exit(main())
