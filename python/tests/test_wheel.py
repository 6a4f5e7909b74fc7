"""The wheel maker (python/make_wheel.py): a wheel pip can trust, the same
bytes for the same inputs. (scripts/python_test.sh installs the build's wheel
into every Python 3.9 to 3.13 it finds.)"""

import base64
import hashlib
import importlib.util
import zipfile
from pathlib import Path

import pytest

MAKER = Path(__file__).resolve().parents[1] / "make_wheel.py"


@pytest.fixture
def make_wheel():
    found = importlib.util.spec_from_file_location("make_wheel", MAKER)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_the_wheel_records_every_file_and_carries_the_libraries(tmp_path, make_wheel,
                                                                  monkeypatch):
    libraries = []
    for name, size in [("libLQFIO32.so.0", 5000), ("liblqfadmin.so.0", 70000)]:
        library = tmp_path / name
        library.write_bytes(bytes(range(256)) * (size // 256))
        libraries.append(str(library))
    out = tmp_path / "out"
    out.mkdir()
    (out / "lqfio-0.0.1-py3-none-old.whl").write_bytes(b"an older wheel")
    monkeypatch.setenv("LQFIO_WHEEL_PLATFORM", "linux-x86_64")
    assert make_wheel.main([str(out)] + libraries) == 0
    version = make_wheel.version()
    wheel = out / f"lqfio-{version}-py3-none-linux_x86_64.whl"
    assert sorted(p.name for p in out.iterdir()) == [wheel.name]  # the older one is gone

    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        info = f"lqfio-{version}.dist-info"
        assert {"lqfio/__init__.py", "lqfio/_native.py", "lqfio/_lib/libLQFIO32.so.0",
                "lqfio/_lib/liblqfadmin.so.0", f"{info}/METADATA", f"{info}/WHEEL",
                f"{info}/RECORD"} <= set(names)
        assert archive.read("lqfio/_lib/liblqfadmin.so.0") == Path(libraries[1]).read_bytes()
        assert archive.getinfo("lqfio/_lib/libLQFIO32.so.0").external_attr >> 16 & 0o111
        assert "Tag: py3-none-linux_x86_64\n" in archive.read(f"{info}/WHEEL").decode()
        metadata = archive.read(f"{info}/METADATA").decode()
        assert f"Name: lqfio\nVersion: {version}\n" in metadata
        assert "Requires-Python: >=3.9" in metadata
        lines = archive.read(f"{info}/RECORD").decode().splitlines()
        assert lines[-1] == f"{info}/RECORD,,"
        recorded = {}
        for line in lines[:-1]:
            name, digest, size = line.split(",")
            recorded[name] = (digest, int(size))
        assert set(recorded) == set(names) - {f"{info}/RECORD"}
        for name, (digest, size) in recorded.items():
            data = archive.read(name)
            expected = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
            assert (digest, size) == ("sha256=" + expected.decode(), len(data)), name

    first = wheel.read_bytes()
    assert make_wheel.main([str(out)] + libraries) == 0
    assert wheel.read_bytes() == first


def test_the_maker_needs_a_folder_and_the_libraries(make_wheel, capsys):
    assert make_wheel.main([]) == 2
    assert "OUT-FOLDER LIBRARY" in capsys.readouterr().err
