# The lqfio package: Python access to LQFIO32 files over the installed
# libraries (libLQFIO32 and liblqfadmin) through ctypes. Pure Python, so that
# `pip install ./python` needs nothing but setuptools, and no network. The
# build makes a wheel that carries the libraries as well (make_wheel.py).
import re
from pathlib import Path

from setuptools import setup

VERSION = re.search(r'^__version__ = "([^"]+)"',
                    (Path(__file__).parent / "lqfio" / "__init__.py").read_text(), re.M).group(1)

setup(
    name="lqfio",
    version=VERSION,
    description="Keyed and indexed LQFIO32 files from Python (ctypes over libLQFIO32 and liblqfadmin)",
    packages=["lqfio"],
    python_requires=">=3.9",
)
