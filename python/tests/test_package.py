"""The package as installed and named: its version and result names agree with the C header,
and an installed wheel loads the library it carries."""
import os
import re
import sys
from pathlib import Path

import pytest

import orvclient
from orvclient import errors, fi

HEADER = Path(os.environ.get("ORVCLIENT_HEADER") or
              Path(__file__).resolve().parents[2] / "include" / "orvclient" / "orvclient.h")


def header_text():
    if not HEADER.exists():
        pytest.skip("no orvclient.h at %s (ORVCLIENT_HEADER names it)" % HEADER)
    return HEADER.read_text()


def header_table(function):
    """The case labels and names of one of the header's name functions."""
    body = header_text().split(function + "(", 1)[1].split("default:", 1)[0]
    macros = dict((name, int(value.strip("()"))) for name, value in
                  re.findall(r"#define (ORV_RESULT_\w+) (\(?-?\d+\)?)", header_text()))
    table = {}
    for label, name in re.findall(r'case ([\w-]+): return "([^"]+)";', body):
        table[macros[label] if label in macros else int(label)] = name
    return table


def test_result_names_are_the_headers():
    assert errors.RESULT_NAMES == header_table("OrvResultName")
    assert fi.RESULT_NAMES == header_table("OrvFiResultName")
    assert fi.RESULT_NAMES[fi.CONNECTION_LOST] == "ConnectionLost"
    # Each exception is named after its code (5 has two, one per kind of function).
    for cls in errors.OrvError.__subclasses__():
        assert cls.__name__ in errors.result_name(cls.code).split("/"), cls


def test_version_is_the_headers():
    found = re.search(r'#define ORVCLIENT_VERSION_STRING "([^"]+)"', header_text())
    assert found and orvclient.__version__ == found.group(1)


@pytest.mark.skipif(os.environ.get("ORVCLIENT_TEST_INSTALLED") != "1", reason="only for an installed wheel")
def test_an_installed_wheel_loads_its_own_library():
    package = Path(orvclient.__file__).resolve().parent
    assert Path(sys.prefix).resolve() in package.parents  # the venv's, not the source folder
    assert Path(orvclient.library_path()).resolve().parent == package
