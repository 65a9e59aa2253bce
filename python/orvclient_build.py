"""The build backend of the orvclient package: standard library only, so that
``pip install ./python`` and ``pip wheel ./python`` work without a registry (pyproject.toml
names it with an empty ``requires``), and a command to make a wheel that carries the
library.

    python3 python/orvclient_build.py wheel [--library FILE] [--out DIR]

With a library (liborvclient.so or orvclient.dll; also pip's ``--config-settings
library=FILE`` or the ORVCLIENT_WHEEL_LIBRARY variable) the wheel holds it inside the
package and is tagged for the platform the file was built for, read from the file itself:
linux_x86_64 (an ELF x86-64 object), win_amd64 (PE32+ x86-64) or win32 (PE32 i386).
Linux wheels are not tagged manylinux: the library is built against the build machine's
glibc and libstdc++, and nothing here checks it against a manylinux policy. Without a
library the wheel is pure Python (py3-none-any) and finds the library through
ORVCLIENT_LIBRARY or the system loader. A library file left inside orvclient/ by hand is
packed as if it had been given, and tagged by what it is.
"""
from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import struct
import sys
import tarfile
import zipfile
from pathlib import Path
from typing import Any, Dict, List, Mapping, Optional, Tuple

HERE = Path(__file__).resolve().parent
NAME = "orvclient"
LIBRARY_VARIABLE = "ORVCLIENT_WHEEL_LIBRARY"
SOURCES = ["README.md", "pyproject.toml", "orvclient_build.py"]
# Zip entries carry this time unless SOURCE_DATE_EPOCH says another: the same input makes
# the same wheel.
_EPOCH = 315532800  # 1980-01-01, the earliest a zip entry can hold


def version() -> str:
    text = (HERE / NAME / "__init__.py").read_text(encoding="utf-8")
    found = re.search(r'^__version__ = "([^"]+)"', text, re.M)
    if not found:
        raise RuntimeError("orvclient/__init__.py does not set __version__")
    return found.group(1)


def _project() -> Dict[str, str]:
    text = (HERE / "pyproject.toml").read_text(encoding="utf-8")
    project = text.split("[project]", 1)[1].split("\n[", 1)[0]

    def field(key: str) -> str:
        found = re.search(r'^%s\s*=\s*"([^"]*)"' % re.escape(key), project, re.M)
        return found.group(1) if found else ""
    return {"description": field("description"), "requires-python": field("requires-python")}


def platform_of(library: Path) -> Tuple[str, str]:
    """The wheel platform tag of a library file and the name it has inside the package."""
    with open(library, "rb") as f:
        head = f.read(4096)
    if head[:4] == b"\x7fELF":
        machine = struct.unpack_from("<H", head, 18)[0]
        tags = {0x3E: "linux_x86_64", 0xB7: "linux_aarch64", 0x03: "linux_i686"}
        if machine in tags:
            return tags[machine], "liborvclient.so"
        raise ValueError("%s: an ELF file for machine 0x%x, which no wheel tag here names" % (library, machine))
    if head[:2] == b"MZ":
        pe = struct.unpack_from("<I", head, 0x3C)[0]
        if head[pe:pe + 4] != b"PE\0\0":
            raise ValueError("%s: not a PE file" % library)
        machine = struct.unpack_from("<H", head, pe + 4)[0]
        tags = {0x8664: "win_amd64", 0x014C: "win32", 0xAA64: "win_arm64"}
        if machine in tags:
            return tags[machine], "orvclient.dll"
        raise ValueError("%s: a PE file for machine 0x%x, which no wheel tag here names" % (library, machine))
    raise ValueError("%s: neither an ELF shared object nor a DLL" % library)


_LIBRARY_NAMES = ("liborvclient.so", "orvclient.dll", "liborvclient.dylib")


def _package_files() -> List[Path]:
    folder = HERE / NAME
    return sorted(p for p in folder.iterdir()
                  if p.is_file() and (p.suffix == ".py" or p.name == "py.typed"))


def _library_from(config_settings: Optional[Mapping[str, Any]]) -> Optional[Path]:
    named = (config_settings or {}).get("library") or os.environ.get(LIBRARY_VARIABLE)
    if named:
        return Path(named).resolve()
    for name in _LIBRARY_NAMES:
        left = HERE / NAME / name
        if left.exists():
            return left
    return None


def _record_line(path: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (path, digest, len(data))


def _zip_time() -> Tuple[int, int, int, int, int, int]:
    import time
    epoch = max(int(os.environ.get("SOURCE_DATE_EPOCH", _EPOCH)), _EPOCH)
    t = time.gmtime(epoch)
    return (t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec)


def metadata_text() -> str:
    project = _project()
    readme = (HERE / "README.md").read_text(encoding="utf-8")
    return ("Metadata-Version: 2.1\nName: %s\nVersion: %s\nSummary: %s\nRequires-Python: %s\n"
            "Description-Content-Type: text/markdown\n\n%s" % (NAME, version(), project["description"],
                                                               project["requires-python"], readme))


def _dist_info() -> str:
    return "%s-%s.dist-info" % (NAME, version())


def _wheel_text(tag: str, pure: bool) -> str:
    return ("Wheel-Version: 1.0\nGenerator: orvclient_build\nRoot-Is-Purelib: %s\nTag: %s\n"
            % ("true" if pure else "false", tag))


def _write_wheel(out_dir: Path, entries: List[Tuple[str, bytes, int]], tag: str, pure: bool) -> str:
    dist_info = _dist_info()
    entries = entries + [("%s/METADATA" % dist_info, metadata_text().encode("utf-8"), 0o644),
                         ("%s/WHEEL" % dist_info, _wheel_text(tag, pure).encode(), 0o644)]
    record = "".join(_record_line(name, data) + "\n" for name, data, _ in entries)
    record += "%s/RECORD,,\n" % dist_info
    entries.append(("%s/RECORD" % dist_info, record.encode(), 0o644))
    out_dir.mkdir(parents=True, exist_ok=True)
    filename = "%s-%s-%s.whl" % (NAME, version(), tag)
    when = _zip_time()
    with zipfile.ZipFile(out_dir / filename, "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data, mode in entries:
            info = zipfile.ZipInfo(name, date_time=when)
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
    return filename


def make_wheel(out_dir: Path, library: Optional[Path]) -> str:
    entries = [("%s/%s" % (NAME, p.name), p.read_bytes(), 0o644) for p in _package_files()]
    if library is None:
        return _write_wheel(out_dir, entries, "py3-none-any", pure=True)
    platform, inside = platform_of(library)
    entries.append(("%s/%s" % (NAME, inside), library.read_bytes(), 0o755))
    return _write_wheel(out_dir, entries, "py3-none-" + platform, pure=False)


# ---- the hooks pip calls ---------------------------------------------------------------

def get_requires_for_build_wheel(config_settings: Optional[Mapping[str, Any]] = None) -> List[str]:
    return []


def get_requires_for_build_sdist(config_settings: Optional[Mapping[str, Any]] = None) -> List[str]:
    return []


def get_requires_for_build_editable(config_settings: Optional[Mapping[str, Any]] = None) -> List[str]:
    return []


def build_wheel(wheel_directory: str, config_settings: Optional[Mapping[str, Any]] = None,
                metadata_directory: Optional[str] = None) -> str:
    return make_wheel(Path(wheel_directory), _library_from(config_settings))


def build_editable(wheel_directory: str, config_settings: Optional[Mapping[str, Any]] = None,
                   metadata_directory: Optional[str] = None) -> str:
    """``pip install -e``: a wheel whose .pth file puts this folder on the path."""
    entries = [("%s.pth" % NAME, (str(HERE) + "\n").encode(), 0o644)]
    return _write_wheel(Path(wheel_directory), entries, "py3-none-any", pure=True)


def build_sdist(sdist_directory: str, config_settings: Optional[Mapping[str, Any]] = None) -> str:
    base = "%s-%s" % (NAME, version())
    Path(sdist_directory).mkdir(parents=True, exist_ok=True)
    filename = base + ".tar.gz"
    files = [HERE / s for s in SOURCES] + _package_files()
    mtime = max(int(os.environ.get("SOURCE_DATE_EPOCH", _EPOCH)), _EPOCH)
    with tarfile.open(Path(sdist_directory) / filename, "w:gz") as tar:
        def add(name: str, data: bytes) -> None:
            info = tarfile.TarInfo("%s/%s" % (base, name))
            info.size, info.mtime, info.mode = len(data), mtime, 0o644
            tar.addfile(info, io.BytesIO(data))
        for path in files:
            add(str(path.relative_to(HERE)), path.read_bytes())
        add("PKG-INFO", metadata_text().encode("utf-8"))
    return filename


def main(argv: List[str]) -> int:
    import argparse
    parser = argparse.ArgumentParser(description="Makes an orvclient wheel, with the library or without.")
    parser.add_argument("what", choices=["wheel", "sdist", "version"])
    parser.add_argument("--library", help="liborvclient.so or orvclient.dll to carry (its platform tags the wheel)")
    parser.add_argument("--out", default="dist", help="folder for the result (default dist)")
    args = parser.parse_args(argv)
    if args.what == "version":
        print(version())
    elif args.what == "sdist":
        print(Path(args.out) / build_sdist(args.out))
    else:
        library = Path(args.library).resolve() if args.library else _library_from(None)
        print(Path(args.out) / make_wheel(Path(args.out), library))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
