#!/usr/bin/env python3
"""Checks the package as a user installs it, offline, in fresh virtual environments:

    check_wheel.py --library FILE --sim ORV_SIM --work DIR

1. a wheel made with the library (orvclient_build.py) is tagged for the library's platform,
   installs with pip --no-index into a fresh venv, and the package's tests pass there
   against orv-sim using the library the wheel carries (ORVCLIENT_LIBRARY unset);
2. `pip install ./python` (the plain-source install, build isolation and all) works in
   another fresh venv without a registry and loads the library named by ORVCLIENT_LIBRARY.

The first venv sees the system's site-packages for pytest alone (nothing can be
downloaded); the package comes from the wheel, which the tests check. Exits 77 (a skip
for CTest) when no interpreter has pytest and venv.
"""
import argparse
import os
import shutil
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import orvclient_build  # noqa: E402

SKIP = 77


def usable(python):
    return subprocess.run([python, "-c", "import pytest, venv, ensurepip"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def run(*command, **options):
    print("+", " ".join(str(c) for c in command), flush=True)
    subprocess.run([str(c) for c in command], check=True, **options)


def venv_python(folder):
    return folder / ("Scripts/python.exe" if os.name == "nt" else "bin/python")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--library", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    python = next((p for p in [sys.executable, shutil.which("python3"), "/usr/bin/python3"]
                   if p and os.path.exists(p) and usable(p)), None)
    if python is None:
        print("no Python 3 with pytest and venv (Debian: python3-pytest python3-venv): skipped")
        return SKIP
    work = Path(args.work).resolve()
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    env = {k: v for k, v in os.environ.items() if k not in ("ORVCLIENT_LIBRARY", "PYTHONPATH", "PIP_INDEX_URL")}
    env["PIP_NO_INDEX"] = "1"
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"

    tag, _ = orvclient_build.platform_of(Path(args.library))
    wheel = work / "dist" / orvclient_build.make_wheel(work / "dist", Path(args.library).resolve())
    if not wheel.name.endswith("-py3-none-%s.whl" % tag):
        print("wheel %s is not tagged %s" % (wheel.name, tag))
        return 1
    with_wheel = work / "venv-wheel"
    run(python, "-m", "venv", "--system-site-packages", with_wheel, env=env)
    run(venv_python(with_wheel), "-m", "pip", "install", "-q", "--no-index", "--no-deps", wheel, env=env)
    tests = dict(env, ORVCLIENT_TEST_INSTALLED="1", ORV_SIM=args.sim, PYTHONDONTWRITEBYTECODE="1",
                 ORVCLIENT_HEADER=str(HERE.parent / "include" / "orvclient" / "orvclient.h"))
    run(venv_python(with_wheel), "-m", "pytest", "-q", "-p", "no:cacheprovider", HERE / "tests", env=tests, cwd=work)

    source = work / "venv-source"
    run(python, "-m", "venv", source, env=env)
    run(venv_python(source), "-m", "pip", "install", "-q", "--no-index", HERE, env=env, cwd=work)
    run(venv_python(source), "-c", "import orvclient; print(orvclient.__version__, orvclient.library_path())",
        env=dict(env, ORVCLIENT_LIBRARY=str(Path(args.library).resolve())), cwd=work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
