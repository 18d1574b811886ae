#!/usr/bin/env python3
"""Packs the built module into a wheel, without network and without a build backend, so that
`pip install --no-index fels-*.whl` installs it into any environment of this interpreter.

    make_wheel.py PACKAGE OUTDIR RELEASE   (make wheel: build/python/dist)
Writes OUTDIR/fels-VERSION-TAG.whl and prints its path. PACKAGE is the built package
(build/python/fels); VERSION is RELEASE (the project's version) with the build's commit as its
local part (1.0.0+g1a2b3c4d5e6f); TAG is this interpreter's (cp311-cp311-linux_x86_64), the one
the native part was built for. Status 2 on bad usage, 1 on a failure.
"""
import argparse
import base64
import glob
import hashlib
import os
import re
import sys
import sysconfig
import zipfile

SUMMARY = "The game and its player from Python: environments, many games at once, the player"


def wheel_version(build_version, release):
    """The build's version (a commit, perhaps with -modified) as a local version label."""
    local = re.sub(r"[^A-Za-z0-9.]+", ".", build_version).strip(".")
    return "%s+g%s" % (release, local) if local else release


def tag():
    """This interpreter's wheel tag: the native part is built for it alone."""
    version = "cp%d%d" % sys.version_info[:2]
    abi = version + getattr(sys, "abiflags", "")
    platform = re.sub(r"[-.]", "_", sysconfig.get_platform())
    return "%s-%s-%s" % (version, abi, platform)


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (name, digest, len(data))


def build(package, outdir, release):
    natives = glob.glob(os.path.join(package, "_fels*.so"))
    if len(natives) != 1:
        raise RuntimeError("%s holds %d native parts, not one: build the module first" %
                           (package, len(natives)))
    sys.path.insert(0, os.path.dirname(os.path.abspath(package)))
    import fels  # the built package itself: its version, and a check that it loads
    version = wheel_version(fels.__version__, release)
    info = "fels-%s.dist-info" % version
    files = [("fels/" + os.path.basename(p), p)
             for p in sorted(glob.glob(os.path.join(package, "*.py"))) + natives]
    metadata = ("Metadata-Version: 2.1\nName: fels\nVersion: %s\nSummary: %s\n"
                "Requires-Python: ==%d.%d.*\nRequires-Dist: numpy\n" %
                ((version, SUMMARY) + sys.version_info[:2]))
    wheel = ("Wheel-Version: 1.0\nGenerator: make_wheel.py\nRoot-Is-Purelib: false\nTag: %s\n" %
             tag())
    os.makedirs(outdir, exist_ok=True)
    path = os.path.join(outdir, "fels-%s-%s.whl" % (version, tag()))
    records = []
    with zipfile.ZipFile(path + ".part", "w", zipfile.ZIP_DEFLATED) as z:
        for name, source in files:
            with open(source, "rb") as f:
                data = f.read()
            z.writestr(name, data)
            records.append(record_line(name, data))
        for name, text in (("METADATA", metadata), ("WHEEL", wheel)):
            z.writestr(info + "/" + name, text)
            records.append(record_line(info + "/" + name, text.encode()))
        records.append(info + "/RECORD,,")
        z.writestr(info + "/RECORD", "\n".join(records) + "\n")
    os.replace(path + ".part", path)
    return path


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("package", help="the built package, build/python/fels")
    p.add_argument("outdir", help="the folder the wheel goes to")
    p.add_argument("release", help="the project's version, e.g. 1.0.0")
    a = p.parse_args()
    try:
        print(build(a.package, a.outdir, a.release))
    except (OSError, RuntimeError, ImportError) as e:
        print("make_wheel.py: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
