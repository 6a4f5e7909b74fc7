#!/usr/bin/env python3
"""Makes the wheel of the lqfio package with the standard library alone:

    make_wheel.py OUT-FOLDER LIBRARY...

writes OUT-FOLDER/lqfio-VERSION-py3-none-PLATFORM.whl (and removes older
lqfio wheels there). The wheel holds the package's modules and the shared
libraries given (libLQFIO32.so.0, liblqfadmin.so.0) in lqfio/_lib, where the
package looks for them after LQFIO_LIBRARY_PATH. The package is pure Python
over ctypes, so one wheel serves every Python 3 from 3.9 on (tag py3-none);
the libraries make it one machine's (PLATFORM: this Python's platform, as
sysconfig names it, or the environment variable LQFIO_WHEEL_PLATFORM).

A wheel is a zip file: the files in their installed places, and a
NAME-VERSION.dist-info folder with METADATA (the package's name and
version), WHEEL (the format's version and the tags) and RECORD (every file
with its SHA-256 and size). pip installs it without a build backend and
without the network. The entries carry a fixed time (SOURCE_DATE_EPOCH when
set), so the same inputs give the same bytes.
"""

import base64
import hashlib
import os
import re
import sys
import sysconfig
import time
import zipfile
from pathlib import Path

PACKAGE = Path(__file__).resolve().parent / "lqfio"
SUMMARY = "Keyed and indexed LQFIO32 files from Python (ctypes over libLQFIO32 and liblqfadmin)"


def version() -> str:
    text = (PACKAGE / "__init__.py").read_text(encoding="utf-8")
    return re.search(r'^__version__ = "([^"]+)"', text, re.M).group(1)


def platform_tag() -> str:
    name = os.environ.get("LQFIO_WHEEL_PLATFORM") or sysconfig.get_platform()
    return re.sub(r"[^A-Za-z0-9_]", "_", name)


def contents(libraries):
    """The wheel's files as (name, bytes, mode), the dist-info folder left out."""
    for module in sorted(PACKAGE.glob("*.py")):
        yield f"lqfio/{module.name}", module.read_bytes(), 0o644
    for library in libraries:
        # A name such as libLQFIO32.so.0 may be a link: its target's bytes.
        yield f"lqfio/_lib/{Path(library).name}", Path(library).read_bytes(), 0o755


def dist_info(number: str, tag: str):
    metadata = (f"Metadata-Version: 2.1\nName: lqfio\nVersion: {number}\n"
                f"Summary: {SUMMARY}\nRequires-Python: >=3.9\n")
    wheel = ("Wheel-Version: 1.0\nGenerator: lqfio make_wheel.py\nRoot-Is-Purelib: false\n"
             f"Tag: py3-none-{tag}\n")
    yield "METADATA", metadata.encode(), 0o644
    yield "WHEEL", wheel.encode(), 0o644
    yield "top_level.txt", b"lqfio\n", 0o644


def record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def write_wheel(path: Path, files, stamp) -> None:
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data, mode in files:
            entry = zipfile.ZipInfo(name, date_time=stamp)
            entry.external_attr = (0o100000 | mode) << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(entry, data)


def main(arguments) -> int:
    if len(arguments) < 2:
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        return 2
    out, libraries = Path(arguments[0]), arguments[1:]
    number, tag = version(), platform_tag()
    info = f"lqfio-{number}.dist-info"
    files = list(contents(libraries))
    files += [(f"{info}/{name}", data, mode) for name, data, mode in dist_info(number, tag)]
    record = [record_line(name, data) for name, data, _ in files] + [f"{info}/RECORD,,"]
    files.append((f"{info}/RECORD", ("\n".join(record) + "\n").encode(), 0o644))
    seconds = max(int(os.environ.get("SOURCE_DATE_EPOCH", "315532800")), 315532800)
    stamp = time.gmtime(seconds)[:6]  # a zip file's times start in 1980

    out.mkdir(parents=True, exist_ok=True)
    path = out / f"lqfio-{number}-py3-none-{tag}.whl"
    partial = out / "lqfio.whl.partial"
    write_wheel(partial, files, stamp)
    for old in out.glob("lqfio-*.whl"):  # one wheel: `pip install .../lqfio-*.whl`
        old.unlink()
    os.replace(partial, path)
    print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
