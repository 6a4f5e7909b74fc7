"""Python idioms of lqfio: scans that keep their place while the loop
changes the file (against the same loops over Python's sqlite3), the
mapping operations, scan bounds, locked reads, text encodings and the
administration functions."""

import os
import sqlite3
import subprocess
import sys
import warnings

import pytest

import lqfio

SYLLABLES = ["Ca", "Ba", "Co", "Da", "Ch", "Ma", "Ce", "Ar", "Cu", "Sa", "Cy"]


def regions():
    """82 records: code, name (unique regardless of case), a note; the codes
    (key 0) in another order than the names (key 1)."""
    names = sorted({f"{a}{b.lower()}{c.lower()}"
                    for a in SYLLABLES for b in SYLLABLES for c in ("na", "ra", "")})[:82]
    return [(f"R{n * 29 % 82:03d}", name, f"note {n}") for n, name in enumerate(names)]


def by_name():
    return [code for code, _, _ in regions()]


# What the loop body does with the record just returned (code, name): a
# tuple of changes, each ("update", code, name, note), ("remove", code),
# ("insert", code, name, note) or ("read", code).
def touch_note(code, name, seen):
    return [("update", code, name, "touched")]


def remove_it(code, name, seen):
    return [("remove", code)]


def rename_ahead(code, name, seen):
    return [] if name.startswith("Zz") else [("update", code, "Zz" + name, "moved")]


def rename_behind(code, name, seen):
    return [] if name.startswith("Aa") else [("update", code, "Aa" + name, "moved")]


def read_another(code, name, seen):
    return [("read", "R000")]


def insert_after(code, name, seen):
    return [] if code.startswith("N") else [("insert", "N" + code[1:], name + "x", "new")]


def apply_lqf(f, changes):
    for change in changes:
        kind, code = change[0], change[1]
        if kind == "update":
            f.update(code, [change[2], change[3]])
        elif kind == "insert":
            f.insert(code, [change[2], change[3]])
        elif kind == "remove":
            if code in f:
                f.remove(code)
        else:
            f.get(code)


def apply_sqlite(db, changes):
    for change in changes:
        kind, code = change[0], change[1]
        if kind == "update":
            db.execute("UPDATE r SET name = ?, note = ? WHERE code = ?", (change[2], change[3], code))
        elif kind == "insert":
            db.execute("INSERT INTO r VALUES (?, ?, ?)", (code, change[2], change[3]))
        elif kind == "remove":
            db.execute("DELETE FROM r WHERE code = ?", (code,))
        else:
            db.execute("SELECT * FROM r WHERE code = ?", (code,)).fetchall()


def visit_sqlite(body, reverse):
    db = sqlite3.connect(":memory:", isolation_level=None)
    db.execute("CREATE TABLE r (code TEXT PRIMARY KEY, name TEXT UNIQUE COLLATE NOCASE, note)")
    db.executemany("INSERT INTO r VALUES (?, ?, ?)", regions())
    query = ("SELECT code, name FROM r WHERE name <= 'Ca' ORDER BY name DESC" if reverse else
             "SELECT code, name FROM r WHERE name >= 'Ca' ORDER BY name")
    visited = []
    for code, name in db.execute(query):
        visited.append((code, name))
        apply_sqlite(db, body(code, name, {c for c, _ in visited}))
    final = db.execute("SELECT code, name, note FROM r ORDER BY code").fetchall()
    return visited, final


def visit_lqf(path, body, reverse, names="field=1,length=20,upper,unique"):
    lqfio.create(path, ["field=key,length=4", names], key_area=4)
    visited = []
    with lqfio.open(path) as f:
        for code, name, note in regions():
            f.insert(code, [name, note])
        for record in f.scan(key_number=1, start=b"Ca", reverse=reverse):
            code, name = record.key.decode(), record.fields[0].decode()
            visited.append((code, name))
            apply_lqf(f, body(code, name, {c for c, _ in visited}))
        final = [(r.key.decode(), r.fields[0].decode(), r.fields[1].decode()) for r in f]
    assert lqfio.check(path) == []
    return visited, final


@pytest.mark.parametrize("names", ["field=1,length=20,upper,unique", "field=1,length=20,upper"],
                         ids=["unique", "duplicates allowed"])
@pytest.mark.parametrize("reverse", [False, True], ids=["forward", "reverse"])
@pytest.mark.parametrize("body", [touch_note, remove_it, rename_ahead, rename_behind,
                                  read_another])
def test_a_scan_keeps_its_place_as_sqlite_does(tmp_path, body, reverse, names):
    # The names are unique in both files; a key that allows duplicates finds
    # its place by the addresses of the records it returned as well.
    expected, expected_final = visit_sqlite(body, reverse)
    visited, final = visit_lqf(tmp_path / "regions.dat", body, reverse, names)
    assert len(expected) > 10
    assert visited == expected
    assert final == expected_final


def remove_the_next(code, name, seen):
    # The records either side of this one in name order.
    order = by_name()
    at = order.index(code) if code in order else -1
    return [("remove", order[n]) for n in (at - 1, at + 1) if at >= 0 and 0 <= n < len(order)]


@pytest.mark.parametrize("reverse", [False, True], ids=["forward", "reverse"])
@pytest.mark.parametrize("body", [remove_the_next, insert_after])
def test_a_scan_sees_the_records_the_loop_added_or_removed_ahead(tmp_path, body, reverse):
    # (Not against sqlite3: its cursor has read the next row already.)
    visited, final = visit_lqf(tmp_path / "regions.dat", body, reverse)
    chosen = [(name.upper(), code) for code, name, _ in regions()
              if (name.upper() <= "CA" if reverse else name.upper() >= "CA")]
    if body is remove_the_next:  # every other record, the others removed
        chosen = sorted(chosen, reverse=reverse)[::2]
    elif not reverse:  # the records inserted ahead come too
        chosen = sorted(chosen + [(name.upper() + "X", "N" + code[1:]) for name, code in chosen])
    else:
        chosen = sorted(chosen, reverse=True)
    assert [code for code, _ in visited] == [code for _, code in chosen]
    kept = {code for code, _, _ in final}
    assert all(code in kept for code, _ in visited)


def test_a_scan_over_duplicate_values_keeps_its_place(tmp_path):
    # Key 1 allows duplicates: its records of one value come in address
    # order, and the place is found again among them.
    path = tmp_path / "cities.dat"
    lqfio.create(path, ["field=key,length=4", "field=1,length=10"], key_area=4)
    with lqfio.open(path) as f:
        for n in range(40):
            f.insert(f"C{n:03d}", [f"city{n % 4}", "0"])
        visited = []
        for record in f.scan(key_number=1):
            visited.append(record.key)
            f.update(record.key, [record.fields[0], b"1"])
        assert sorted(visited) == sorted(r.key for r in f) and len(visited) == 40
        assert {r.fields[1] for r in f} == {b"1"}
        backwards = []
        for record in f.scan(key_number=1, reverse=True):
            backwards.append(record.key)
            f.remove(record.key)
        assert backwards == visited[::-1]
        assert len(f) == 0


@pytest.mark.parametrize("arguments", [{"key_area": 6}, {"indexed": True, "record_length": 6}],
                         ids=["key area", "indexed"])
def test_a_scan_over_the_key_area_keeps_its_place(tmp_path, arguments):
    # Key 0 without segments: its value is the key area (an indexed file's
    # record number).
    path = tmp_path / "plain.dat"
    lqfio.create(path, **arguments)
    keys = [b"%08d" % n if "indexed" in arguments else b"K%03d" % (n * 7 % 30) for n in range(30)]
    with lqfio.open(path) as f:
        for key in keys:
            f.write(key, data=b"before")
        visited = []
        for record in f.scan(reverse=True):
            visited.append(record.key)
            f.write(record.key, data=b"after!")
            f.get(keys[0])
        assert visited == sorted(keys, reverse=True)
        assert {r.data for r in f} == {b"after!"}


def test_a_scan_over_values_cut_at_the_first_piece_keeps_its_place(tmp_path):
    # Key 1 is built from the first 100 data bytes alone: a record whose
    # field 1 is long has its key 1 value cut short, and the scan must find
    # that value again, not the whole field.
    path = tmp_path / "long.dat"
    lqfio.create(path, ["field=key,length=4", "field=2,length=10,unique"], key_area=4,
                 max_data=100)
    with lqfio.open(path) as f, warnings.catch_warnings():
        warnings.simplefilter("ignore", lqfio.KeyPastFirstPieceWarning)
        for n in range(20):
            # Even: "NNzz" of "NNzzzzzzzz" (4 bytes left in the first piece);
            # odd: "NNzza", which sorts between the cut value and the whole.
            long = n % 2 == 0
            f.insert(f"K{n:03d}", [b"a" * (95 if long else 5),
                                   b"%02dzz" % (n // 2) + (b"zzzzzz" if long else b"a")])
        visited = []
        for record in f.scan(key_number=1):
            visited.append(record.key)
            f.update(record.key, [record.fields[0], record.fields[1], b"touched"])
        assert sorted(visited) == [b"K%03d" % n for n in range(20)]
        assert all(r.fields[2] == b"touched" for r in f)


def test_mapping_operations(tmp_path):
    path = tmp_path / "countries.dat"
    lqfio.create(path, ["field=key,length=3"], key_area=3)
    with lqfio.open(path) as f:
        assert len(f) == 0 and "FRA" not in f
        for code, name in [("FRA", "France"), ("DEU", "Germany"), ("ITA", "Italy")]:
            f.insert(code, [name])
        assert "FRA" in f and b"DEU" in f and "ESP" not in f
        assert f["ITA"].fields == [b"Italy"]
        with pytest.raises(KeyError):
            f["ESP"]
        f.remove("DEU")
        assert len(f) == 2 and "DEU" not in f
    with lqfio.open(path, exclusive=True) as f:  # counted by a walk
        f.insert("ESP", ["Spain"])
        assert len(f) == 3
    with lqfio.open(path) as f:
        assert len(f) == 3


@pytest.mark.parametrize("arguments, expected", [
    ({"start": "B", "stop": "D"}, ["Berlin", "Bonn", "Cork"]),
    ({"start": "bonn", "stop": "cork"}, ["Bonn"]),  # bounds fold as the key does
    ({"stop": "b"}, ["Aachen", "Athens"]),
    ({"prefix": "b"}, ["Berlin", "Bonn"]),
    ({"prefix": "B", "reverse": True}, ["Bonn", "Berlin"]),
    ({"prefix": "Z"}, []),
    ({"prefix": "Z", "reverse": True}, []),
    ({"prefix": "Dub", "reverse": True}, ["Dublin"]),  # the last records of the key
    ({"start": "D", "stop": "Athens", "reverse": True}, ["Cork", "Bonn", "Berlin"]),
    ({"reverse": True, "stop": "C"}, ["Dublin", "Cork"]),
    ({"prefix": "B", "stop": "Bo"}, ["Berlin"]),
    ({"prefix": "B", "stop": "Berlin", "reverse": True}, ["Bonn"]),
])
def test_scan_bounds(tmp_path, arguments, expected):
    path = tmp_path / "towns.dat"
    lqfio.create(path, ["field=key,length=4", "field=1,length=12,upper"], key_area=4)
    towns = ["Cork", "Athens", "Bonn", "Dublin", "Aachen", "Berlin"]
    with lqfio.open(path) as f:
        for n, town in enumerate(towns):
            f.insert(f"T{n}", [town])
        assert [r.fields[0].decode() for r in f.scan(key_number=1, **arguments)] == expected


def in_another_process(path, calls):
    """Runs `calls` (Python lines over an open File `f`) in a process of its
    own (record locks protect a record from other processes: the handles of
    one process share them) and gives back what it printed."""
    script = "\n".join([
        "import sys, lqfio",
        "lqfio._native.LQF_CheckLock(1 | 4)  # a busy record: error 23 at once",
        "f = lqfio.open(sys.argv[1])",
        "try:",
        *[f"    {line}" for line in calls],
        "except lqfio.LqfError as error:",
        "    print('error', error.number)",
    ])
    done = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.split("\n")[:-1]


def test_locked_reads_keep_other_processes_out(customers_with_one):
    with lqfio.open(customers_with_one) as f:
        assert f.get("C1", lock=True).key == b"C1"
        assert in_another_process(customers_with_one, [
            "print(f.get('C1').fields[0])",  # a plain read passes
            "f.get('C1', lock=True)",
        ]) == ["b'Ada'", "error 23"]
        f.unlock()
        assert in_another_process(customers_with_one, ["print(f.get('C1', lock=True).key)"]) == [
            "b'C1'"]
        assert [r.key for r in f.scan(lock=True)] == [b"C1"]
        assert in_another_process(customers_with_one, ["print(list(f.scan(lock=True)))"]) == [
            "error 23"]
        f.update("C1", ["Ada", "Paris", "ada@example.org"])  # its write releases it
        assert in_another_process(customers_with_one, ["print(f.get('C1', lock=True).key)"]) == [
            "b'C1'"]


@pytest.fixture
def customers_with_one(tmp_path):
    path = tmp_path / "customers.dat"
    lqfio.create(path, ["field=key,length=8"], key_area=8)
    with lqfio.open(path) as f:
        f.insert("C1", ["Ada", "London", "ada@example.org"])
    return path


@pytest.mark.parametrize("arguments, expected", [
    ({"prefix": "bo"}, ["Bonn 2001", "Bonn 1999", "Bonn 1949"]),  # years descending
    ({"prefix": "bonn\0\0" + "20"}, ["Bonn 2001"]),
    ({"prefix": "Bonn", "reverse": True}, ["Bonn 1949", "Bonn 1999", "Bonn 2001"]),
    ({"start": "bonn", "stop": "cork"}, ["Bonn 2001", "Bonn 1999", "Bonn 1949"]),
    ({"stop": "bonn"}, ["Aachen 1900", "Berlin 1990"]),
    ({"stop": "Bonn\0\0" + "1999"}, ["Aachen 1900", "Berlin 1990", "Bonn 2001"]),
    ({"start": "C", "reverse": True, "stop": "Bonn\0\0" + "1999"}, ["Bonn 1949"]),
])
def test_scan_bounds_over_two_segments(tmp_path, arguments, expected):
    # Key 1: the town (6 bytes, folded to upper case), then the year,
    # descending; the first segment is padded where a town is shorter.
    path = tmp_path / "towns.dat"
    lqfio.create(path, ["field=key,length=4", "field=1,length=6,upper+field=2,length=4,desc"],
                 key_area=4)
    towns = [("Bonn", "1999"), ("Aachen", "1900"), ("Bonn", "2001"), ("Berlin", "1990"),
             ("Bonn", "1949")]
    with lqfio.open(path) as f:
        for n, (town, year) in enumerate(towns):
            f.insert(f"T{n}", [town, year])
        found = [b" ".join(r.fields).decode() for r in f.scan(key_number=1, **arguments)]
        assert found == expected


@pytest.mark.parametrize("encoding, text, stored", [
    ("latin-1", "Zürich", b"Z\xfcrich"),
    ("utf-8", "Zürich", b"Z\xc3\xbcrich"),
    ("cp1252", "€uro", b"\x80uro"),
    ("utf-8", "Côte d’Ivoire", "Côte d’Ivoire".encode()),
])
def test_text_is_encoded_as_asked(tmp_path, encoding, text, stored):
    path = tmp_path / "text.dat"
    lqfio.create(path, ["field=key,length=8", "field=1,length=30"], key_area=8)
    with lqfio.open(path, encoding=encoding) as f:
        f.insert(text[:3], [text])
        assert f.get(text[:3]).fields == [stored]
        assert f.get(text, key_number=1).fields == [stored]
        assert [r.fields for r in f.scan(key_number=1, prefix=text[:2])] == [[stored]]


@pytest.mark.parametrize("encoding, text, named", [
    (None, "Zürich €", "that latin-1 cannot hold"),
    ("latin-1", "\u0100", "U+0100"),
    ("cp1252", "\u0100x", "that cp1252 cannot hold"),
    ("ascii", "é", "that ascii cannot hold"),
])
def test_text_an_encoding_cannot_hold_names_it_and_the_option(tmp_path, encoding, text, named):
    path = tmp_path / "text.dat"
    lqfio.create(path, ["field=key,length=8"], key_area=8)
    arguments = {} if encoding is None else {"encoding": encoding}
    with lqfio.open(path, **arguments) as f:
        with pytest.raises(ValueError) as caught:
            f.insert("K1", [text])
        assert str(caught.value).startswith(f"field 1: {text!r} has a character")
        assert named in str(caught.value) and "pass encoding=" in str(caught.value)
        with pytest.raises(ValueError, match="key: .* pass encoding="):
            f.get(text)
        assert list(f) == []
    with pytest.raises(ValueError, match="encoding='klingon'"):
        lqfio.open(path, encoding="klingon")


def test_salvage_and_repair_a_file_cut_short(tmp_path):
    path = tmp_path / "stock.dat"
    lqfio.create(path, ["field=key,length=8", "field=1,length=10,unique"], key_area=8)
    with lqfio.open(path) as f:
        for n in range(249):
            f.insert(f"S{n:07d}", [f"item{n}", chr(97 + n % 26) * 60])
    assert lqfio.recover(path) is False  # no change left half done
    whole = lqfio.salvage(path)
    assert (whole.expected, whole.found, whole.kept, whole.lost) == (249, 249, 249, 0)
    assert sorted(r.key for r in whole.records) == [f"S{n:07d}".encode() for n in range(249)]
    assert all(r.fields[0] == b"item%d" % int(r.key[1:]) for r in whole.records)

    os.truncate(path, os.path.getsize(path) // 3)
    assert lqfio.check(path) != []
    cut = lqfio.salvage(path)
    assert 0 < cut.found < 249 and len(cut.records) == cut.found
    assert (cut.expected, cut.kept, cut.lost) == (249, cut.found, 249 - cut.found)
    assert all(r.fields[0] == b"item%d" % int(r.key[1:]) for r in cut.records)
    if sys.platform != "win32":  # Windows cannot rename a file repair keeps open
        repaired = lqfio.repair(path)
        assert (repaired.expected, repaired.kept, repaired.lost) == (249, cut.found, cut.lost)
        assert lqfio.check(path) == []
        with lqfio.open(path) as f:
            assert len(f) == cut.found
            record = cut.records[-1]
            assert f.get(record.fields[0], key_number=1).key == record.key


@pytest.mark.parametrize("call", [lqfio.salvage, lqfio.repair, lqfio.recover, lqfio.check])
def test_administration_of_a_missing_file_raises(tmp_path, call):
    with pytest.raises(lqfio.LqfError) as caught:
        call(tmp_path / "absent.dat")
    message = str(caught.value)
    assert caught.value.number in (33, 103)  # repair: 103, it did not repair
    assert "error 33 (File does not exist)" in message and "absent.dat" in message
    clauses = message.split(": ")
    assert clauses[0] != clauses[1]  # said once
    assert not (tmp_path / "absent.dat").exists()
