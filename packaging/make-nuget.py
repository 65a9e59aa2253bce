#!/usr/bin/env python3
"""Makes the NuGet package of the .NET binding without the nuget tool (a .nupkg is a zip
in the Open Packaging layout) and leaves its folder layout beside it:

    make-nuget.py --version V --assembly OrvClient.dll --native RID=FILE ... --out DIR

    OrvClient.nuspec
    lib/net45/OrvClient.dll                 built by mcs against the .NET Framework 4.x profile
    runtimes/win-x64/native/orvclient.dll   and win-x86, linux-x64 (liborvclient.so)
"""
import argparse
import shutil
import zipfile
from pathlib import Path

HERE = Path(__file__).resolve().parent

CONTENT_TYPES = """<?xml version="1.0" encoding="utf-8"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">
  <Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml" />
  <Default Extension="nuspec" ContentType="application/octet" />
  <Default Extension="dll" ContentType="application/octet" />
  <Default Extension="so" ContentType="application/octet" />
  <Default Extension="txt" ContentType="application/octet" />
  <Default Extension="psmdcp" ContentType="application/vnd.openxmlformats-package.core-properties+xml" />
</Types>
"""
RELS = """<?xml version="1.0" encoding="utf-8"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
  <Relationship Type="http://schemas.microsoft.com/packaging/2010/07/manifest" Target="/OrvClient.nuspec" Id="R1" />
  <Relationship Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" Target="/package/services/metadata/core-properties/1.psmdcp" Id="R2" />
</Relationships>
"""
CORE = """<?xml version="1.0" encoding="utf-8"?>
<coreProperties xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns="http://schemas.openxmlformats.org/package/2006/metadata/core-properties">
  <dc:creator>orvclient developers</dc:creator>
  <dc:identifier>OrvClient</dc:identifier>
  <version>%s</version>
</coreProperties>
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--version", required=True)
    parser.add_argument("--assembly", required=True)
    parser.add_argument("--native", action="append", default=[], help="RID=FILE")
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    out = Path(args.out)
    layout = out / ("OrvClient.%s" % args.version)
    shutil.rmtree(layout, ignore_errors=True)
    files = {"OrvClient.nuspec": (HERE / "OrvClient.manifest.in").read_text().replace("@VERSION@", args.version).encode(),
             "LICENSE": (HERE.parent / "LICENSE").read_bytes(),
             "lib/net45/OrvClient.dll": Path(args.assembly).read_bytes()}
    for entry in args.native:
        rid, path = entry.split("=", 1)
        name = "liborvclient.so" if rid.startswith("linux") else "orvclient.dll"
        files["runtimes/%s/native/%s" % (rid, name)] = Path(path).read_bytes()
    for name, data in files.items():
        (layout / name).parent.mkdir(parents=True, exist_ok=True)
        (layout / name).write_bytes(data)
    package = out / ("OrvClient.%s.nupkg" % args.version)
    with zipfile.ZipFile(package, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", CONTENT_TYPES)
        z.writestr("_rels/.rels", RELS)
        z.writestr("package/services/metadata/core-properties/1.psmdcp", CORE % args.version)
        for name, data in sorted(files.items()):
            z.writestr(name, data)
    print(package)


if __name__ == "__main__":
    main()
