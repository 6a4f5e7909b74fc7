"""The two libraries through ctypes: where they are found, and the C
declarations of lqfio32.h and lqfadmin.h that the package uses.

The libraries are looked for, in this order:
  1. the folder named by the environment variable LQFIO_LIBRARY_PATH (a build
     folder, or PREFIX/lib of an installed copy);
  2. the package's own folder _lib, where the wheel the build makes
     (build/python/lqfio-*.whl) carries them;
  3. the folder pkg-config gives for lqfio32 (PKG_CONFIG_PATH=PREFIX/lib/pkgconfig);
  4. the system's own search (LD_LIBRARY_PATH, the linker cache, /usr/lib).
"""

import ctypes
import os
import shutil
import subprocess
import sys

if sys.platform == "win32":
    _NAMES = {"access": ["LQFIO32.dll"], "admin": ["lqfadmin.dll"]}
elif sys.platform == "darwin":
    _NAMES = {"access": ["libLQFIO32.0.dylib"], "admin": ["liblqfadmin.0.dylib"]}
else:
    _NAMES = {"access": ["libLQFIO32.so.0"], "admin": ["liblqfadmin.so.0"]}


_BUNDLED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_lib")


def _pkg_config_libdir():
    if shutil.which("pkg-config") is None:
        return None
    try:
        result = subprocess.run(["pkg-config", "--variable=libdir", "lqfio32"],
                                capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.SubprocessError):
        return None
    libdir = result.stdout.strip()
    return libdir if result.returncode == 0 and libdir else None


def _load(which):
    names = _NAMES[which]
    # 32-bit Windows: the access library's exports take the standard calling
    # convention; LQF_geterrno, LQF_strerr and LQF_get_max_mb and the
    # administration library take the C one.
    loader = ctypes.WinDLL if (sys.platform == "win32" and which == "access") else ctypes.CDLL
    tried = []
    folders = [os.environ.get("LQFIO_LIBRARY_PATH"), _BUNDLED, _pkg_config_libdir]
    for folder in folders:
        folder = folder() if callable(folder) else folder
        if not folder:
            continue
        for name in names:
            path = os.path.join(folder, name)
            if os.path.exists(path):
                return loader(path), path
            tried.append(path)
    for name in names:
        try:
            return loader(name), name
        except OSError as error:
            tried.append(f"{name} ({error})")
    raise ImportError(
        f"lqfio: cannot load {names[0]}; tried " + ", ".join(tried) +
        ". Set LQFIO_LIBRARY_PATH to the folder that holds it (PREFIX/lib of an installed copy).")


access, access_path = _load("access")
admin, admin_path = _load("admin")

if sys.platform == "win32":
    _cdecl = ctypes.CDLL(access_path)
else:
    _cdecl = access

_i32 = ctypes.c_int32
_u32 = ctypes.c_uint32
_p = ctypes.c_void_p
_s = ctypes.c_char_p


def _declare(library, name, result, *arguments):
    function = getattr(library, name)
    function.restype = result
    function.argtypes = list(arguments)
    return function


LQF_open = _declare(access, "LQF_open", _i32, _s)
LQF_openEx = _declare(access, "LQF_openEx", _i32, _s, _p, _i32, _i32)
LQF_close = _declare(access, "LQF_close", _i32, _i32)
LQF_read = _declare(access, "LQF_read", _i32, _i32, _p, _i32, _i32)
LQF_seek = _declare(access, "LQF_seek", _i32, _i32, _p, _i32, _i32)
LQF_write = _declare(access, "LQF_write", _i32, _i32, _p, _i32, _p, _i32)
LQF_insert = _declare(access, "LQF_insert", _i32, _i32, _p, _i32, _p, _i32)
LQF_update = _declare(access, "LQF_update", _i32, _i32, _p, _i32, _p, _i32)
LQF_remove = _declare(access, "LQF_remove", _i32, _i32, _p, _i32)
LQF_getpos = _declare(access, "LQF_getpos", _i32, _i32)
LQF_CheckLock = _declare(access, "LQF_CheckLock", _i32, _i32)
LQF_geterrno = _declare(_cdecl, "LQF_geterrno", _i32)
LQF_strerr = _declare(_cdecl, "LQF_strerr", _s)

LQF_OPEN_READ_ONLY = 0x0200
LQF_OPEN_EXCLUSIVE = 0x0400
READ_CURRENT = 1
READ_NEXT = 2
READ_PREVIOUS = 3
READ_LOCK = 0x1000
READ_UNLOCK_ALL = 0x2000


class CreateOptions(ctypes.Structure):
    _fields_ = [
        ("indexed", _i32), ("record_length", _i32), ("fixed", _i32), ("block_size", _i32),
        ("key_area", _i32), ("max_data", _i32), ("max_records", _u32), ("fill_percent", _i32),
        ("separator", _i32), ("length_coded", _i32), ("fixed_width_keys", _i32),
        ("compress", _i32), ("check_bytes", _i32), ("always_lock", _i32),
        ("last_auto_number", _u32), ("force", _i32), ("magic", _s),
        ("keys", ctypes.POINTER(_s)), ("key_count", _i32),
    ]


MAX_KEYS = 16
MAX_SEGMENTS = 96


class Segment(ctypes.Structure):
    _fields_ = [("key", _i32), ("field", _i32), ("offset", _i32), ("length", _i32),
                ("descending", _i32), ("flags", _u32), ("null_byte", _i32)]


class Key(ctypes.Structure):
    _fields_ = [("length", _i32), ("unique", _i32), ("duplicates", _i32),
                ("first_segment", _i32), ("segment_count", _i32)]


class Layout(ctypes.Structure):
    _fields_ = [
        ("kind", _i32), ("magic", ctypes.c_char * 9), ("blocked", _i32), ("block_size", _i32),
        ("key_area", _i32), ("max_data", _i32), ("record_length", _i32), ("max_records", _u32),
        ("record_count", _u32), ("fill_percent", _i32), ("separator", _i32),
        ("own_separator", _i32), ("fixed_width_keys", _i32), ("compressed", _i32),
        ("check_bytes", _i32), ("always_lock", _i32), ("last_auto_number", _u32),
        ("segment_files", _i32), ("dictionary", _i32), ("key_count", _i32),
        ("keys", Key * MAX_KEYS), ("segment_count", _i32), ("segments", Segment * MAX_SEGMENTS),
    ]


REPORT_FN = ctypes.CFUNCTYPE(None, _p, _s, _s)

lqfadmin_errno = _declare(admin, "lqfadmin_errno", _i32)
lqfadmin_strerror = _declare(admin, "lqfadmin_strerror", _s)
lqfadmin_version = _declare(admin, "lqfadmin_version", _s)
lqfadmin_create_defaults = _declare(admin, "lqfadmin_create_defaults", None,
                                    ctypes.POINTER(CreateOptions))
lqfadmin_create = _declare(admin, "lqfadmin_create", _i32, _s, ctypes.POINTER(CreateOptions))
lqfadmin_describe = _declare(admin, "lqfadmin_describe", _i32, _s, _p, _i32,
                             ctypes.POINTER(Layout))
lqfadmin_key_text = _declare(admin, "lqfadmin_key_text", _i32, ctypes.POINTER(Layout), _i32,
                             ctypes.c_char_p, _i32)
lqfadmin_check = _declare(admin, "lqfadmin_check", _i32, _s, _p, _i32, REPORT_FN, _p)
lqfadmin_recover = _declare(admin, "lqfadmin_recover", _i32, _s)
lqfadmin_fold = _declare(admin, "lqfadmin_fold", _i32, _u32, _p, _i32)

RECORD_FN = ctypes.CFUNCTYPE(None, _p, _p, _i32, _p, _i32)


class Recovery(ctypes.Structure):
    _fields_ = [("expected", _u32), ("found", _u32), ("kept", _u32), ("lost", _u32)]


lqfadmin_salvage_counted = _declare(admin, "lqfadmin_salvage_counted", _i32, _s, _p, _i32,
                                    RECORD_FN, REPORT_FN, _p, ctypes.POINTER(Recovery))
lqfadmin_repair_counted = _declare(admin, "lqfadmin_repair_counted", _i32, _s, _p, _i32,
                                   REPORT_FN, _p, ctypes.POINTER(Recovery))


class Clash(ctypes.Structure):
    _fields_ = [("key", _i32), ("value_length", _i32), ("value", ctypes.c_uint8 * 256),
                ("holder_length", _i32), ("holder", ctypes.c_uint8 * 128)]


lqfadmin_find_clash = _declare(admin, "lqfadmin_find_clash", _i32, _s, _p, _i32, _p, _i32,
                               ctypes.POINTER(Clash))
lqfadmin_keys_past_first_piece = _declare(admin, "lqfadmin_keys_past_first_piece", _i32,
                                         ctypes.POINTER(Layout), _p, _i32)
lqfadmin_backup = _declare(admin, "lqfadmin_backup", _i32, _s, _s, _p, _i32)


class Compaction(ctypes.Structure):
    _fields_ = [("size_before", ctypes.c_int64), ("size_after", ctypes.c_int64),
                ("records", ctypes.c_uint32)]


lqfadmin_compact = _declare(admin, "lqfadmin_compact", _i32, _s, ctypes.POINTER(Compaction))
