# The lqfio package: Python access to LQFIO32 files over the installed
# libraries (libLQFIO32 and liblqfadmin) through ctypes. Pure Python, so that
# `pip install ./python` needs nothing but setuptools, and no network.
from setuptools import setup

setup(
    name="lqfio",
    version="0.2.0",
    description="Keyed and indexed LQFIO32 files from Python (ctypes over libLQFIO32 and liblqfadmin)",
    packages=["lqfio"],
    python_requires=">=3.9",
)
