"""The lqfio package against the built or installed libraries (found through
LQFIO_LIBRARY_PATH; scripts/python_test.sh sets it)."""

import threading
import warnings

import pytest

import lqfio

CUSTOMER_KEYS = ["field=key,length=8", "field=3,length=40,upper,unique", "field=2,length=20"]


@pytest.fixture
def customers(tmp_path):
    path = tmp_path / "customers.dat"
    lqfio.create(path, CUSTOMER_KEYS, key_area=8, max_data=200)
    return path


def test_create_and_describe(tmp_path, customers):
    layout = lqfio.describe(customers)
    assert (layout.indexed, layout.blocked, layout.key_area, layout.separator) == (
        False, True, 8, 0x8A)
    assert [key.text for key in layout.keys] == [
        "field=key,length=8", "field=3,length=40,unique,upper", "field=2,length=20"]
    assert [key.unique for key in layout.keys] == [True, True, False]

    # Other layouts: length-coded fields, an own separator, the fixed format,
    # an indexed file.
    coded = tmp_path / "coded.dat"
    lqfio.create(coded, ["field=1,length=10"], length_coded=True, fixed=True, max_data=100)
    layout = lqfio.describe(coded)
    assert (layout.length_coded, layout.separator, layout.blocked) == (True, None, False)
    piped = tmp_path / "piped.dat"
    lqfio.create(piped, separator=ord("|"))
    assert lqfio.describe(piped).separator == ord("|")
    numbered = tmp_path / "numbered.dat"
    lqfio.create(numbered, indexed=True, record_length=20)
    assert (lqfio.describe(numbered).indexed, lqfio.describe(numbered).record_length) == (True, 20)


@pytest.mark.parametrize("arguments, number, words", [
    ({"keys": ["field=3,length=40,bogus"]}, 100, "bogus"),
    ({"keys": ["field=key,length=8"], "key_area": 200}, 100, "key area"),
    ({"block_size": 1000}, 100, "block"),
    # 255-byte keys: a full value's length byte would mark a key block's end.
    ({"keys": ["field=key,length=127+field=1,length=127+field=2,length=1"], "key_area": 127},
     100, "a key value holds at most 254 bytes"),
    ({"keys": ["field=key,length=8", "field=1,length=127+field=2,length=124"], "key_area": 8},
     100, "a key value holds at most 254 bytes"),
])
def test_create_refuses_wrong_layouts(tmp_path, arguments, number, words):
    path = tmp_path / "wrong.dat"
    with pytest.raises(lqfio.LqfError) as caught:
        lqfio.create(path, **arguments)
    assert caught.value.number == number
    assert words in caught.value.text
    assert not path.exists()


def test_keys_of_254_bytes_are_found_and_scanned(tmp_path):
    path = tmp_path / "longest.dat"
    lqfio.create(path, ["field=key,length=127+field=1,length=127",
                        "field=1,length=127+field=2,length=123"],
                 key_area=127, max_data=300, block_size=1024)
    records = [(b"K" * 126 + bytes([65 + n % 7]), b"f" * 124 + b"%03d" % n,
                b"g" * 120 + b"%03d" % (99 - n)) for n in range(30)]
    records.append((b"\xff" * 127, b"\xff" * 127, b"\xff" * 123))
    with lqfio.open(path) as f:
        for area, first, second in records:
            f.insert(area, [first, second])
        for area, first, second in (records[3], records[-1]):
            assert f.get(area + first).fields == [first, second]
            assert f.get(first + second, key_number=1).key_area == area
        by_zero = sorted(area + first for area, first, _ in records)
        assert [r.key_area + r.fields[0] for r in f.scan()] == by_zero
        assert [r.key_area + r.fields[0] for r in f.scan(reverse=True)] == by_zero[::-1]
        by_one = sorted(first + second for _, first, second in records)
        assert [r.fields[0] + r.fields[1] for r in f.scan(key_number=1)] == by_one
        assert [r.fields[0] + r.fields[1]
                for r in f.scan(key_number=1, reverse=True)] == by_one[::-1]
    assert lqfio.check(path) == []


def test_create_refuses_an_existing_file_unless_forced(customers):
    with lqfio.open(customers) as f:
        f.insert("C1", ["Ada", "ada@example.org"])
    with pytest.raises(lqfio.LqfError) as caught:
        lqfio.create(customers, ["field=key,length=4"], key_area=4)
    assert caught.value.number == 102
    with lqfio.open(customers) as f:
        assert f.get("C1").fields == [b"Ada", b"ada@example.org"]
    assert str(caught.value) == (
        f"creating {customers}: {customers} exists already (force=True replaces it)")
    lqfio.create(customers, ["field=key,length=4"], key_area=4, force=True)
    with lqfio.open(customers) as f:
        assert list(f.scan()) == []


def test_records_through_every_key(customers):
    people = {
        b"C0000003": [b"Grace Hopper", b"Arlington", b"grace@example.org"],
        b"C0000001": [b"Ada Lovelace", b"London", b"ada@example.org"],
        b"C0000002": [b"Alan Turing", b"London", b"alan@example.org"],
    }
    with lqfio.open(customers) as f:
        for key, fields in people.items():
            f.insert(key, fields)
        record = f.get("C0000002")
        assert (record.key, record.fields) == (b"C0000002", people[b"C0000002"])
        assert record.key_area == b"C0000002" and record.data == b"\x8a".join(people[b"C0000002"])
        # Key 1 folds to upper case; key 2 allows duplicates.
        assert f.get("ADA@EXAMPLE.ORG", key_number=1).key == b"C0000001"
        assert f.get("London", key_number=2).key in (b"C0000001", b"C0000002")
        assert f.get("Paris", key_number=2) is None
        assert f.get("C0000009") is None

        f.write("C0000002", [b"Alan M. Turing", b"Wilmslow", b"alan@example.org"])
        f.update("C0000003", data=b"Grace B. Hopper\x8aArlington\x8agrace@example.org")
        f.write("C0000004", ["Edsger Dijkstra", "Nuenen", "ewd@example.org"])
        f.remove("C0000001")
        assert [r.key for r in f.scan()] == [b"C0000002", b"C0000003", b"C0000004"]
        assert f.get("C0000002").fields[0] == b"Alan M. Turing"
        assert f.get("C0000003").fields[0] == b"Grace B. Hopper"
        with pytest.raises(lqfio.LqfError) as caught:
            f.update("C0000001", ["gone", "", ""])
        assert caught.value.number == 3
        with pytest.raises(lqfio.LqfError):
            f.remove("C0000001")
    assert lqfio.check(customers) == []


def test_duplicates_name_the_key_that_clashed(customers):
    with lqfio.open(customers) as f:
        f.insert("C1", ["Ada", "London", "ada@example.org"])
        with pytest.raises(lqfio.DuplicateKeyError) as caught:
            f.insert("C2", ["Ada again", "Paris", "ADA@example.org"])
        error = caught.value
        assert (error.number, error.key_number, error.value, error.holder) == (
            26, 1, b"ADA@example.org", b"C1")
        assert "key 1" in str(error) and "C1" in str(error)
        with pytest.raises(lqfio.DuplicateKeyError) as caught:
            f.insert("C1", ["Someone", "Oslo", "someone@example.org"])
        assert (caught.value.key_number, caught.value.holder) == (0, b"C1")
        # Nothing of the refused records was stored.
        assert [r.key for r in f.scan()] == [b"C1"]
        assert f.get("SOMEONE@EXAMPLE.ORG", key_number=1) is None


def test_scans_forwards_backwards_and_from_a_value(customers):
    keys = [f"C{n:07d}".encode() for n in range(0, 300, 7)]
    with lqfio.open(customers) as f:
        for n, key in enumerate(reversed(keys)):
            f.insert(key, [b"name %d" % n, b"city %d" % (n % 5), b"mail%03d@example.org" % n])
        assert [r.key for r in f] == keys
        assert [r.key for r in f.scan(reverse=True)] == keys[::-1]
        assert [r.key for r in f.scan(start="C0000100")] == [k for k in keys if k >= b"C0000100"]
        assert [r.key for r in f.scan(start="C0000100", reverse=True)] == [
            k for k in keys[::-1] if k <= b"C0000100"]
        assert [r.key for r in f.scan(start="C0000098", reverse=True)][0] == b"C0000098"
        mails = [r.fields[2] for r in f.scan(key_number=1)]
        assert mails == sorted(mails) and len(mails) == len(keys)
        assert [r.fields[2] for r in f.scan(key_number=1, reverse=True)] == mails[::-1]
        assert list(f.scan(start="D")) == [] and list(f.scan(start="A", reverse=True)) == []
        with pytest.raises(ValueError):
            list(f.scan(key_number=3))


def test_long_records_and_length_coded_fields(tmp_path):
    path = tmp_path / "coded.dat"
    lqfio.create(path, ["field=key,length=6"], key_area=6, length_coded=True)
    fields = [b"", b"x" * 127, b"y" * 128, b"z" * 300, bytes(range(256)) * 40]
    with lqfio.open(path) as f:
        f.insert("LONG", fields)
        record = f.get("LONG")
        assert record.fields == fields
        assert len(record.data) > 10000  # read whole, beyond the first buffer
    plain = tmp_path / "plain.dat"
    lqfio.create(plain, ["field=key,length=6"], key_area=6)
    with lqfio.open(plain) as f:
        with pytest.raises(ValueError, match="separator"):
            f.insert("BAD", [b"a\x8ab"])
        with pytest.raises(ValueError, match="U\\+20AC\\) that latin-1 cannot hold"):
            f.insert("BAD", ["\u20ac"])
        f.insert("OK", ["caf\u00e9"])
        assert f.get("OK").fields == [b"caf\xe9"]
        assert [r.key for r in f.scan()] == [b"OK"]


def test_errors_carry_number_and_text(tmp_path, customers):
    with pytest.raises(lqfio.LqfError) as caught:
        lqfio.open(tmp_path / "absent.dat")
    assert caught.value.number != 0 and caught.value.text
    with lqfio.open(customers, read_only=True) as f:
        with pytest.raises(lqfio.LqfError) as caught:
            f.insert("C1", ["Ada", "London", "ada@example.org"])
        assert caught.value.number == 35
        assert "Read Only" in caught.value.text
    f = lqfio.open(customers)
    f.close()
    with pytest.raises(ValueError, match="closed"):
        f.get("C1")


def test_a_file_belongs_to_the_thread_that_opened_it(customers):
    outcome = {}
    with lqfio.open(customers) as f:
        f.insert("C1", ["Ada", "London", "ada@example.org"])

        def other():
            try:
                f.get("C1")
            except lqfio.ThreadError as error:
                outcome["refused"] = str(error)
            with lqfio.open(customers) as own:
                outcome["own"] = own.get("C1").key

        thread = threading.Thread(target=other)
        thread.start()
        thread.join()
        assert "another thread" in outcome["refused"]
        assert outcome["own"] == b"C1"
        assert f.get("C1").key == b"C1"  # still usable by its own thread


def test_backup_copies_the_records(tmp_path, customers):
    with lqfio.open(customers) as f:
        for n in range(50):
            f.insert(f"C{n:07d}", [f"name {n}", "city", f"m{n}@example.org"])
        copy = tmp_path / "copy.dat"
        lqfio.backup(customers, copy)  # while this handle stays open
        f.remove("C0000000")
    with lqfio.open(copy) as f:
        assert len(list(f)) == 50
    with pytest.raises(lqfio.LqfError):
        lqfio.backup(customers, copy)  # the copy exists already
    assert lqfio.check(copy) == []


def test_compact_gives_space_back(customers):
    with lqfio.open(customers) as f:
        for n in range(500):
            f.insert(f"C{n:07d}", [f"name {n}", "city", f"m{n}@example.org"])
        for n in range(500):
            if n % 10:
                f.remove(f"C{n:07d}")
        with pytest.raises(lqfio.LqfError):
            lqfio.compact(customers)  # in use by this handle
    before, after = lqfio.compact(customers)
    assert after < before
    with lqfio.open(customers) as f:
        assert len(list(f)) == 50
    assert lqfio.check(customers) == []


def test_a_missing_file_is_named_once(tmp_path):
    missing = tmp_path / "missing.dat"
    for call in (lambda: lqfio.open(missing), lambda: lqfio.describe(missing)):
        with pytest.raises(lqfio.LqfError) as caught:
            call()
        message = str(caught.value)
        assert caught.value.number == 33
        assert message.startswith(f"cannot open {missing}: error 33 (File does not exist)")
        assert message.count("cannot open") == 1 and message.count("error 33") == 1


@pytest.mark.parametrize("fields, warned", [
    ([b"a" * 600, b"x"], "key 1 takes data past the first 100 bytes"),
    ([b"a" * 94, b"abcdefghij"], "key 1 takes"),  # the value is cut short
    ([b"a" * 50, b"x"], None),
    ([b"a" * 80, b"abcdefghij", b"z" * 300], None),  # long data, but key 1 lies in the first piece
])
def test_keys_past_the_first_piece_warn(tmp_path, fields, warned):
    path = tmp_path / "long.dat"
    lqfio.create(path, ["field=key,length=4", "field=2,length=10"], key_area=4, max_data=100)
    with lqfio.open(path) as f, warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        f.insert("K1", fields)
        f.write("K2", fields)
        assert f.get("K1").fields == fields  # stored whole all the same
    found = [w for w in caught if issubclass(w.category, lqfio.KeyPastFirstPieceWarning)]
    if warned is None:
        assert found == []
    else:
        assert len(found) == 2
        assert warned in str(found[0].message) and "b'K1'" in str(found[0].message)
        assert found[0].filename == __file__  # points at the caller's line


def test_the_clash_on_an_empty_value_comes_after_a_warning(tmp_path):
    path = tmp_path / "unique.dat"
    lqfio.create(path, ["field=key,length=4", "field=2,length=10,unique"], key_area=4,
                 max_data=100)
    with lqfio.open(path) as f:
        with pytest.warns(lqfio.KeyPastFirstPieceWarning):
            f.insert("K1", [b"a" * 600, b"one"])
        with pytest.warns(lqfio.KeyPastFirstPieceWarning):
            with pytest.raises(lqfio.DuplicateKeyError) as caught:
                f.insert("K2", [b"b" * 600, b"two"])
        assert (caught.value.key_number, caught.value.value) == (1, b"")
