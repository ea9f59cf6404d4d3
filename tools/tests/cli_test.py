#!/usr/bin/env python3
"""Tests of the persist tool: the real binary, run on real files in a temporary folder.

    cli_test.py --binary build/tools/persist --fixture build/tools/persist_cli_fixture
                [unittest arguments, e.g. RecordsTest]

Damaged files are made by patching a few bytes of a file the tool wrote; the helpers below read
just enough of the format (header, FAT, directory) to find those bytes. The fixture program
(cfb_fixture.cc) writes files with every kind of element metadata on the engine, dumps a file's
whole content, and holds a file open as a host's store does; a reader is imitated with a shared
flock(2), the lock the engine takes.
"""
import argparse
import contextlib
import fcntl
import json
import os
import pty
import re
import resource
import stat
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

import salvage_oracle  # beside this file

BINARY = None
FIXTURE = None
SWAP_HOOK = None

OK, FAILED, TOO_LONG, DAMAGED, ERROR, BUSY, PARTIAL, USAGE = 0, 1, 2, 3, 4, 5, 6, 64
VCARD_SIZE = {"user": 2176, "group": 3307}
FILE_OF = {"user": "user.dat", "group": "qun.dat"}
DEMO_USERS = ["ann", "bob", "chen", "zoë"]
DEMO_GROUPS = ["1001", "1002", "2001"]


def persist(*args, stdin=None, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120):
    return subprocess.run([BINARY, *map(str, args)], input=stdin, stdout=stdout, stderr=stderr,
                          timeout=timeout)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


# --- just enough of the format to damage a file on purpose ------------------------------------

def u32(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


def sector_offset(sector):
    return (sector + 1) * 512  # version 3 files: 512-byte sectors after a 512-byte header


def fat_sectors(data):
    return [s for s in (u32(data, 76 + 4 * i) for i in range(109)) if s != 0xFFFFFFFF]


def fat(data):
    table = []
    for s in fat_sectors(data):
        table.extend(struct.unpack_from("<128I", data, sector_offset(s)))
    return table


def directory(data):
    """Every directory entry as a dict: offset (in the file), name, type, start, size."""
    table = fat(data)
    sector, entries, seen = u32(data, 48), [], set()
    while sector < 0xFFFFFFFA and sector not in seen:
        seen.add(sector)
        for k in range(4):
            off = sector_offset(sector) + 128 * k
            length = struct.unpack_from("<H", data, off + 64)[0]
            entries.append({
                "offset": off,
                "name": data[off:off + max(length - 2, 0)].decode("utf-16-le", "replace"),
                "type": data[off + 66],
                "start": u32(data, off + 116),
                "size": struct.unpack_from("<Q", data, off + 120)[0],
            })
        sector = table[sector]
    return entries


def rename_entry(data, old, new):
    """The file with the one directory entry named old renamed to new."""
    data = bytearray(data)
    (entry,) = [e for e in directory(data) if e["name"] == old]
    encoded = new.encode("utf-16-le")
    data[entry["offset"]:entry["offset"] + 64] = encoded + bytes(64 - len(encoded))
    struct.pack_into("<H", data, entry["offset"] + 64, len(encoded) + 2)
    return bytes(data)


def largest_stream(data):
    return max((e for e in directory(data) if e["type"] == 2), key=lambda e: e["size"])


def damage_truncated(data):
    return data[:len(data) // 2 + 100]


def damage_stream_size(data):
    data = bytearray(data)
    entry = largest_stream(data)  # above the mini stream cutoff: its own FAT chain
    struct.pack_into("<Q", data, entry["offset"] + 120, entry["size"] * 4)
    return bytes(data)


def damage_fat_loop(data):
    data = bytearray(data)
    start = largest_stream(data)["start"]
    fat_sector = fat_sectors(data)[start // 128]
    struct.pack_into("<I", data, sector_offset(fat_sector) + 4 * (start % 128), start)
    return bytes(data)


DAMAGE = {
    "truncated": damage_truncated,
    "stream longer than its chain": damage_stream_size,
    "FAT chain loops": damage_fat_loop,
}


@contextlib.contextmanager
def held(path, mode=fcntl.LOCK_EX):
    """Holds path open and locked, as a writer (LOCK_EX) or a reader (LOCK_SH) does."""
    with open(path, "rb") as f:
        fcntl.flock(f, mode | fcntl.LOCK_NB)
        yield


@contextlib.contextmanager
def held_by_engine(path):
    """Holds path open read-write in another process through the engine, as a host's store does."""
    proc = subprocess.Popen([FIXTURE, "hold", path], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert proc.stdout.readline() == b"held\n", "the fixture could not open " + path
        yield
    finally:
        proc.stdin.close()
        proc.wait(timeout=60)


def fixture(*args):
    result = subprocess.run([FIXTURE, *map(str, args)], capture_output=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout


def run_with_terminal(args, stream):
    """Runs the tool with stdout or stderr on a pseudo-terminal; returns (exit code, its text)."""
    master, slave = pty.openpty()
    kwargs = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE, stream: slave}
    proc = subprocess.Popen([BINARY, *map(str, args)], **kwargs)
    os.close(slave)
    text = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # EIO: the tool closed its side
            break
        if not chunk:
            break
        text += chunk
    os.close(master)
    proc.communicate(timeout=120)
    return proc.returncode, text


def tree_counts(text):
    """The sector counts by use in the output of tree."""
    return {m.group(1): int(m.group(2)) for m in
            re.finditer(r"^  (FAT|DIFAT|directory|mini FAT|data|free) +(\d+)", text, re.M)}


class ToolTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="persist-cli-")
        self.tmp = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def assertExit(self, result, code):
        self.assertEqual(result.returncode, code,
                         f"stdout: {result.stdout!r}\nstderr: {result.stderr!r}")

    def demo(self, name="data"):
        folder = self.path(name)
        self.assertExit(persist("demo", folder), OK)
        return folder

    def ls_json(self, folder, *which):
        result = persist("ls", folder, *which, "--json")
        self.assertExit(result, OK)
        return json.loads(result.stdout)

    def snapshot(self, folder):
        """Every record of a data folder, read through the tool: {(kind, id, record): bytes}."""
        records = {}
        listing = self.ls_json(folder)
        for kind, key in (("user", "users"), ("group", "groups")):
            for entry in (listing[key] or {"entries": []})["entries"]:
                for record in ("version", "vcard", "photo"):
                    if entry[record] is not None:
                        result = persist("get", folder, kind, entry["id"], record)
                        self.assertExit(result, OK)
                        records[(kind, entry["id"], record)] = result.stdout
        return records


class RecordsTest(ToolTest):
    """put, get and rm through the library, with its results as exit codes."""

    def test_put_then_get_returns_the_bytes_for_every_kind_and_record(self):
        folder = self.path("data")
        os.mkdir(folder)
        for kind in ("user", "group"):
            for record, data in (("version", b"2024-06-01"),
                                 ("vcard", bytes(range(256)) * (VCARD_SIZE[kind] // 256)
                                  + b"\x01" * (VCARD_SIZE[kind] % 256)),
                                 ("photo", os.urandom(70000))):  # past the 64 KiB first guess
                with self.subTest(kind=kind, record=record):
                    source = self.path(f"{kind}-{record}.in")
                    write(source, data)
                    self.assertExit(persist("put", folder, kind, "ann@example.org", record, source), OK)
                    got = persist("get", folder, kind, "ann", record)
                    self.assertExit(got, OK)
                    self.assertEqual(got.stdout, data)
                    # The output file as put takes its input: positional, or with -o.
                    for how in ((), ("-o",)):
                        out = self.path(f"{kind}-{record}{len(how)}.out")
                        self.assertExit(persist("get", folder, kind, "ANN@elsewhere", record, *how, out), OK)
                        self.assertEqual(read(out), data)
        self.assertTrue(os.path.exists(self.path("data", "user.dat")))
        self.assertTrue(os.path.exists(self.path("data", "qun.dat")))

    def test_put_reads_standard_input_and_replaces_the_record(self):
        folder = self.path("data")
        os.mkdir(folder)
        for stamp in (b"first", b"second, longer than the first"):
            self.assertExit(persist("put", folder, "user", "bob", "version", stdin=stamp), OK)
            self.assertEqual(persist("get", folder, "user", "bob", "version").stdout, stamp)

    def test_vcard_must_have_the_interfaces_length_unless_padded(self):
        folder = self.path("data")
        os.mkdir(folder)
        for kind in ("user", "group"):
            with self.subTest(kind=kind):
                short = b"BEGIN:VCARD\r\nEND:VCARD\r\n"
                self.assertExit(persist("put", folder, kind, "x", "vcard", stdin=short), ERROR)
                self.assertExit(persist("put", folder, kind, "x", "vcard",
                                        stdin=bytes(VCARD_SIZE[kind] + 1)), ERROR)
                self.assertExit(persist("put", folder, kind, "x", "vcard", "--pad", stdin=short), OK)
                got = persist("get", folder, kind, "x", "vcard").stdout
                self.assertEqual(got, short + bytes(VCARD_SIZE[kind] - len(short)))

    def test_put_refuses_inputs_that_are_no_regular_file_or_too_large_before_reading_them(self):
        folder = self.path("data")
        os.mkdir(folder)
        fifo = self.path("fifo")
        os.mkfifo(fifo)  # no writer: reading it would wait for ever
        sparse = self.path("sparse")
        with open(sparse, "wb") as f:
            f.truncate(5 << 30)  # reading it whole would cost 5 GiB
        cases = [
            ("/dev/zero", "photo", None, "is a device"),
            (fifo, "photo", None, "is a FIFO"),
            (self.tmp, "photo", None, "is a folder"),
            (sparse, "photo", None, "is more than a record can hold"),
            (sparse, "vcard", None, "is more than the 2176 bytes of a user vcard"),
            ("-", "vcard", bytes(1 << 20), "standard input: more than the 2176 bytes of a user vcard"),
        ]
        # Under a bound on the address space, where no sanitizer needs its own: a file read whole
        # before its size is checked runs out of memory instead of being refused.
        sanitized = b"libasan" in subprocess.run(["ldd", BINARY], stdout=subprocess.PIPE).stdout or \
            b"libtsan" in subprocess.run(["ldd", BINARY], stdout=subprocess.PIPE).stdout
        bound = None if sanitized else (lambda: resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30)))
        for source, record, stdin, message in cases:
            with self.subTest(source=source, record=record):
                result = subprocess.run([BINARY, "put", folder, "user", "ann", record, source], input=stdin,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
                                        preexec_fn=bound)
                self.assertExit(result, ERROR)
                self.assertIn(message, result.stderr.decode())
        self.assertEqual(os.listdir(folder), [])  # nothing was written, not even a new file
        # Standard input may be a pipe of any kind; it is read up to the record's limit.
        with open("/dev/zero", "rb") as zero:
            result = subprocess.run([BINARY, "put", folder, "user", "ann", "vcard", "-"], stdin=zero,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertExit(result, ERROR)

    def test_missing_entries_and_records_answer_minus_one(self):
        folder = self.demo()
        cases = [
            (("get", folder, "user", "nobody", "version"), FAILED, "no entry 'nobody'"),
            (("get", folder, "user", "chen", "photo"), FAILED, "has no photo record"),
            (("get", folder, "group", "1002", "photo"), FAILED, "has no photo record"),
            (("rm", folder, "group", "nobody"), FAILED, "no entry 'nobody'"),
            (("put", folder, "user", "a:b", "version", "-"), FAILED, "does not allow"),
            (("put", folder, "user", "@example.org", "version", "-"), FAILED, "is empty"),
            (("put", folder, "user", "x" * 32, "version", "-"), FAILED, "allows 31"),
        ]
        for args, code, message in cases:
            with self.subTest(args=args[2:]):
                result = persist(*args, stdin=b"v1")
                self.assertExit(result, code)
                self.assertIn(message, result.stderr.decode())
                self.assertIn("-1", result.stderr.decode())

    def test_rm_removes_the_entry_with_all_its_records(self):
        folder = self.demo()
        self.assertExit(persist("rm", folder, "user", "bob@anywhere"), OK)
        for record in ("version", "vcard", "photo"):
            self.assertExit(persist("get", folder, "user", "bob", record), FAILED)
        self.assertExit(persist("rm", folder, "user", "bob"), FAILED)
        ids = [e["id"] for e in self.ls_json(folder)["users"]["entries"]]
        self.assertEqual(sorted(ids), sorted(set(DEMO_USERS) - {"bob"}))

    def test_a_vcard_longer_than_the_interface_answers_minus_two(self):
        # A sound file whose entry holds a 3000-byte "vcard": written as a version record, the
        # entry's only stream, then renamed, which keeps its one-node tree valid.
        folder = self.path("data")
        os.mkdir(folder)
        self.assertExit(persist("put", folder, "user", "big", "version", stdin=b"v" * 3000), OK)
        user_dat = self.path("data", "user.dat")
        write(user_dat, rename_entry(read(user_dat), "version", "vcard"))
        self.assertExit(persist("check", user_dat), OK)
        result = persist("get", folder, "user", "big", "vcard")
        self.assertExit(result, TOO_LONG)
        self.assertIn("3000 bytes", result.stderr.decode())

    def test_commands_on_a_folder_without_the_file(self):
        empty = self.path("empty")
        os.mkdir(empty)
        for args in (("get", empty, "user", "ann", "version"), ("rm", empty, "group", "1001")):
            with self.subTest(command=args[0]):
                result = persist(*args)
                self.assertExit(result, ERROR)
                self.assertIn("no such file", result.stderr.decode())
        self.assertEqual(os.listdir(empty), [])  # reading and removing create nothing
        result = persist("put", self.path("missing"), "user", "ann", "version", stdin=b"v")
        self.assertExit(result, ERROR)
        self.assertIn("no such folder", result.stderr.decode())

    def test_a_read_only_file_is_named_as_such(self):
        folder = self.demo()
        user_dat = os.path.join(folder, "user.dat")
        os.chmod(user_dat, 0o444)
        for args in (("get", folder, "user", "ann", "version"), ("put", folder, "user", "ann", "version", "-")):
            with self.subTest(command=args[0]):
                result = persist(*args, stdin=b"x")
                self.assertExit(result, ERROR)
                self.assertIn("read-only", result.stderr.decode())
        self.assertExit(persist("check", user_dat), OK)  # the engine alone reads it read-only

    def test_binary_records_are_not_written_to_a_terminal(self):
        folder = self.demo()
        code, text = run_with_terminal(("get", folder, "user", "ann", "photo"), "stdout")
        self.assertEqual(code, ERROR)
        self.assertNotIn(b"PNG", text)
        code, text = run_with_terminal(("get", folder, "user", "ann", "version"), "stdout")
        self.assertEqual(code, OK)
        self.assertIn(b"2024-05-01T09:30:00Z", text)


class ListAndDemoTest(ToolTest):
    """demo, then ls as a table and as JSON."""

    def test_demo_then_ls_shows_every_sample(self):
        folder = self.demo()
        result = persist("ls", folder)
        self.assertExit(result, OK)
        text = result.stdout.decode()
        for name in DEMO_USERS + DEMO_GROUPS:
            self.assertIn(name, text)
        self.assertIn("user.dat: 4 users", text)
        self.assertIn("qun.dat: 3 groups", text)
        self.assertIn("2024-05-01T09:30:00Z", text)  # ann's version, read through the library

    def test_ls_json_matches_the_records(self):
        folder = self.demo()
        listing = self.ls_json(folder)
        self.assertEqual(sorted(e["id"] for e in listing["users"]["entries"]), sorted(DEMO_USERS))
        self.assertEqual(sorted(e["id"] for e in listing["groups"]["entries"]), sorted(DEMO_GROUPS))
        for kind, key in (("user", "users"), ("group", "groups")):
            for entry in listing[key]["entries"]:
                self.assertTrue(entry["reachable"])
                self.assertEqual(entry["vcard"]["size"], VCARD_SIZE[kind])
                version = persist("get", folder, kind, entry["id"], "version").stdout
                self.assertEqual(entry["version"]["text"].encode(), version)
                self.assertEqual(entry["version"]["size"], len(version))
                if entry["photo"] is not None:
                    photo = persist("get", folder, kind, entry["id"], "photo").stdout
                    self.assertEqual(entry["photo"]["size"], len(photo))
                    self.assertTrue(photo.startswith(b"\x89PNG\r\n\x1a\n"))
        self.assertIsNone(next(e for e in listing["users"]["entries"] if e["id"] == "chen")["photo"])

    def test_ls_of_one_kind_and_of_a_folder_with_one_file(self):
        folder = self.demo()
        # One spelling of the kind in every command; the plural still works.
        for word in ("group", "groups"):
            self.assertEqual(set(self.ls_json(folder, word)), {"dir", "groups"})
        self.assertEqual(set(self.ls_json(folder, "user")), {"dir", "users"})
        os.remove(os.path.join(folder, "qun.dat"))
        listing = self.ls_json(folder)
        self.assertIsNone(listing["groups"])
        self.assertEqual(len(listing["users"]["entries"]), len(DEMO_USERS))
        self.assertExit(persist("ls", folder, "groups"), ERROR)
        os.remove(os.path.join(folder, "user.dat"))
        self.assertExit(persist("ls", folder), ERROR)

    def test_ls_marks_an_entry_the_library_cannot_reach(self):
        folder = self.path("data")
        os.mkdir(folder)
        self.assertExit(persist("put", folder, "user", "abc", "version", stdin=b"v1"), OK)
        user_dat = os.path.join(folder, "user.dat")
        write(user_dat, rename_entry(read(user_dat), "abc", "a@c"))
        (entry,) = self.ls_json(folder)["users"]["entries"]
        self.assertEqual(entry["id"], "a@c")
        self.assertFalse(entry["reachable"])
        self.assertIn("'@'", persist("ls", folder).stdout.decode())

    def test_identifiers_of_ill_formed_utf8_stay_apart_and_are_shown_escaped(self):
        folder = self.path("data")
        os.mkdir(folder)
        ids = [os.fsdecode(raw) for raw in (b"caf\xe9", b"caf\xe8", "café".encode(), "caf\ufffd".encode())]
        for n, ident in enumerate(ids):
            self.assertExit(persist("put", folder, "user", ident, "version", stdin=b"v%d" % n), OK)
        for n, ident in enumerate(ids):
            self.assertEqual(persist("get", folder, "user", ident, "version").stdout, b"v%d" % n)
        shown = persist("ls", folder).stdout.decode("utf-8")
        self.assertIn("'caf\\xE9'", shown)
        self.assertIn("'caf\\xE8'", shown)
        entries = self.ls_json(folder)["users"]["entries"]
        self.assertEqual(sorted(e["id"] for e in entries), sorted(ids))
        self.assertTrue(all(e["reachable"] for e in entries))
        out = self.path("out")
        self.assertExit(persist("export", folder, out), OK)
        copy = self.path("copy")
        self.assertExit(persist("import", out, copy), OK)
        self.assertEqual(self.snapshot(copy), self.snapshot(folder))

    def test_names_with_controls_are_escaped(self):
        folder = self.path("data")
        os.mkdir(folder)
        # C0, DEL, C1 (NEL, CSI) and the bidi embeddings, overrides and isolates.
        names = {"a\x1bb": "a\\x1Bb", "a\x7fb": "a\\x7Fb", "a\u0085b": "a\\u0085b",
                 "a\u009bb": "a\\u009Bb", "a\u202eb": "a\\u202Eb", "a\u202ab": "a\\u202Ab",
                 "a\u2066b": "a\\u2066b", "a\u2069b": "a\\u2069b"}
        for name in names:
            self.assertExit(persist("put", folder, "user", name, "version", stdin=b"v"), OK)
        user_dat = os.path.join(folder, "user.dat")
        for args in (("ls", folder), ("tree", user_dat)):
            with self.subTest(command=args[0]):
                result = persist(*args)
                self.assertExit(result, OK)
                text = result.stdout.decode()
                for name, escaped in names.items():
                    self.assertNotIn(name, text)
                    self.assertIn(escaped, text)

    def test_checker_lines_escape_controls_from_the_file(self):
        """A damaged file's names reach the checker's lines: check and the refusals of put, rm and
        compact show them escaped, as every other output does."""
        folder = self.path("data")
        os.mkdir(folder)
        self.assertExit(persist("put", folder, "user", "ann", "version", stdin=b"v"), OK)
        user_dat = os.path.join(folder, "user.dat")
        # A name no element may have ('/'), holding a C1 control and a bidi override.
        write(user_dat, rename_entry(read(user_dat), "ann", "a/\u202eb\u0085c\u2066"))
        for args in (("check", user_dat), ("put", folder, "user", "bob", "version", "-"),
                     ("rm", folder, "user", "bob"), ("compact", user_dat)):
            with self.subTest(command=args[0]):
                result = persist(*args, stdin=b"v")
                self.assertExit(result, DAMAGED)
                text = (result.stdout + result.stderr).decode()
                self.assertIn("a/\\u202Eb\\u0085c\\u2066", text)
                for raw in ("\u202e", "\u0085", "\u2066"):
                    self.assertNotIn(raw, text)

    def test_demo_refuses_a_folder_that_holds_data(self):
        folder = self.demo()
        before = read(os.path.join(folder, "user.dat"))
        self.assertExit(persist("demo", folder), ERROR)
        self.assertEqual(read(os.path.join(folder, "user.dat")), before)

    def test_demo_leaves_free_space_and_sound_files(self):
        folder = self.demo()
        for name in FILE_OF.values():
            self.assertExit(persist("check", "--strict", os.path.join(folder, name)), OK)
        tree = persist("tree", os.path.join(folder, "user.dat")).stdout.decode()
        self.assertGreater(tree_counts(tree)["free"], 0)


class TransferTest(ToolTest):
    """export and import."""

    def test_export_then_import_into_a_new_folder_gives_the_same_records(self):
        original = self.demo()
        out = self.path("out")
        self.assertExit(persist("export", original, out), OK)
        manifest = json.loads(read(os.path.join(out, "manifest.json")))
        self.assertEqual(sum(len(e["records"]) for e in manifest["users"]), 11)
        copy = self.path("copy", "data")
        self.assertExit(persist("import", out, copy), OK)
        self.assertEqual(self.snapshot(copy), self.snapshot(original))
        for name in FILE_OF.values():
            self.assertExit(persist("check", "--strict", os.path.join(copy, name)), OK)

    def test_export_writes_one_file_per_record(self):
        original = self.demo()
        out = self.path("out")
        self.assertExit(persist("export", original, out), OK)
        for (kind, entry, record), data in self.snapshot(original).items():
            self.assertEqual(read(os.path.join(out, kind + "s", entry, record)), data)

    def test_import_checks_every_file_before_writing_anything(self):
        original = self.demo()
        out = self.path("out")
        self.assertExit(persist("export", original, out), OK)
        photo = os.path.join(out, "groups", "2001", "photo")  # the last record imported
        data = bytearray(read(photo))
        data[-20] ^= 0xFF
        write(photo, bytes(data))
        target = self.path("target")
        result = persist("import", out, target)
        self.assertExit(result, ERROR)
        self.assertIn("CRC-32", result.stderr.decode())
        self.assertFalse(os.path.exists(target))

    def test_import_refuses_bad_manifests(self):
        original = self.demo()
        out = self.path("out")
        self.assertExit(persist("export", original, out), OK)
        manifest_path = os.path.join(out, "manifest.json")
        good = json.loads(read(manifest_path))
        cases = {
            "not JSON": b"{\"format\": ",
            "wrong format": json.dumps({**good, "format": "other"}).encode(),
            "path outside": json.dumps({**good, "users": [
                {"id": "ann", "records": {"version": {"file": "../../etc/passwd", "size": 1,
                                                      "crc32": "00000000"}}}]}).encode(),
            "entry twice": json.dumps({**good, "users": good["users"] + good["users"][:1]}).encode(),
            "entry twice, in other case": json.dumps({**good, "users": good["users"] + [
                {**good["users"][0], "id": good["users"][0]["id"].upper()}]}).encode(),
            # The library would take "ann\0x" for "ann".
            "NUL in an identifier": json.dumps({**good, "users": good["users"] + [
                {**good["users"][0], "id": good["users"][0]["id"] + "\u0000x"}]}).encode(),
            "record twice": b'{"format": "persist-export", "format_version": 1, "users": [{"id": "a", '
                            b'"records": {"version": {"file": "users/ann/version", "size": 1, '
                            b'"crc32": "00000000"}, "version": {"file": "users/bob/version", '
                            b'"size": 1, "crc32": "00000000"}}}], "groups": null}',
        }
        for name, text in cases.items():
            with self.subTest(case=name):
                write(manifest_path, text)
                self.assertExit(persist("import", out, self.path("target")), ERROR)
                self.assertFalse(os.path.exists(self.path("target")))
        # One object with many keys and its first given again last: found, named in the message.
        many = "".join(f', "k{i}": 0' for i in range(20000))
        write(manifest_path, ('{"format": "persist-export"' + many + ', "format": "x"}').encode())
        result = persist("import", out, self.path("target"))
        self.assertExit(result, ERROR)
        self.assertIn('key "format" appears twice', result.stderr.decode())
        os.remove(manifest_path)
        self.assertExit(persist("import", out, self.path("target")), ERROR)

    def test_export_refuses_a_folder_that_is_not_empty(self):
        original = self.demo()
        out = self.path("out")
        os.mkdir(out)
        write(os.path.join(out, "keep"), b"mine")
        self.assertExit(persist("export", original, out), ERROR)
        self.assertEqual(os.listdir(out), ["keep"])

    def test_progress_bar_only_on_a_terminal(self):
        original = self.demo()
        result = persist("export", original, self.path("plain"))
        self.assertExit(result, OK)
        self.assertEqual(result.stderr, b"")
        code, text = run_with_terminal(("export", original, self.path("tty")), "stderr")
        self.assertEqual(code, OK)
        self.assertIn(b"export users [", text)


def damaged_entry_folder(test, name, where, photo=None):
    """A data folder with users ann, bad and zed where only bad is damaged: where is "record"
    (its version's size passes the end of its chain) or "entry" (its storage's child id is out of
    range); bad also has photo, when given, intact. Returns the folder."""
    folder = test.path(name)
    os.mkdir(folder)
    for entry_name, version in (("ann", b"v-ann"), ("bad", b"b" * 100), ("zed", b"v-zed")):
        test.assertExit(persist("put", folder, "user", entry_name, "version", stdin=version), OK)
    if photo is not None:
        test.assertExit(persist("put", folder, "user", "bad", "photo", stdin=photo), OK)
    user_dat = os.path.join(folder, "user.dat")
    data = bytearray(read(user_dat))
    if where == "record":
        (entry,) = [e for e in directory(data) if e["name"] == "version" and e["size"] == 100]
        struct.pack_into("<Q", data, entry["offset"] + 120, 3000)
    else:
        (entry,) = [e for e in directory(data) if e["name"] == "bad"]
        struct.pack_into("<I", data, entry["offset"] + 76, 5000)
    write(user_dat, bytes(data))
    return folder


OTHER_UID = 65534  # nobody


def as_root(test):
    if os.geteuid() != 0:
        test.skipTest("needs root, to act as a second user")


@contextlib.contextmanager
def racing_user(attempt):
    """Runs attempt() over and over as another user (OTHER_UID) in a forked child until the
    block ends."""
    stop_read, stop_write = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            os.close(stop_write)
            os.setgroups([])
            os.setgid(OTHER_UID)
            os.setuid(OTHER_UID)
            os.set_blocking(stop_read, False)
            while True:
                try:
                    if os.read(stop_read, 1) == b"":
                        break
                except BlockingIOError:
                    pass
                attempt()
        except BaseException:
            code = 1
        os._exit(code)
    os.close(stop_read)
    try:
        yield
    finally:
        os.close(stop_write)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0, "the racing user failed"


class HostileFolderTest(ToolTest):
    """export and import in folders that someone else can reach."""

    def test_export_refuses_an_out_folder_that_is_not_its_users_alone(self):
        original = self.demo()
        elsewhere = self.path("elsewhere")
        os.mkdir(elsewhere)
        cases = {
            "writable by others": lambda out: (os.mkdir(out), os.chmod(out, 0o777)),
            "writable by the group": lambda out: (os.mkdir(out), os.chmod(out, 0o775)),
            "a symbolic link to an empty folder": lambda out: os.symlink(elsewhere, out),
        }
        if os.geteuid() == 0:
            cases["another user's"] = lambda out: (os.mkdir(out), os.chown(out, OTHER_UID, OTHER_UID))
        for name, make in cases.items():
            with self.subTest(out=name):
                out = self.path(name.replace(" ", "-"))
                make(out)
                result = persist("export", original, out)
                self.assertExit(result, ERROR)
                self.assertIn("export writes only into", result.stderr.decode())
                self.assertEqual(os.listdir(out), [])
        self.assertEqual(os.listdir(elsewhere), [])

    def record_commands(self, folder, export):
        """put, rm and import of ann's records into folder, each as an argument list."""
        return {"put": ("put", folder, "user", "ann", "version", "-"),
                "rm": ("rm", folder, "user", "ann"),
                "import": ("import", export, folder)}

    def test_record_commands_never_write_through_a_link_or_into_a_fifo_at_the_data_file(self):
        victim = self.demo("victim")  # another user's store, that the link points at
        victim_dat = os.path.join(victim, "user.dat")
        export = self.path("export")
        self.assertExit(persist("export", self.demo("source"), export), OK)
        original = read(victim_dat)
        # What can be at the name instead of a regular file, and what the refusal says.
        planted = {"a link": (lambda at: os.symlink(victim_dat, at), os.path.islink, "is a symbolic link"),
                   "a FIFO": (os.mkfifo, lambda at: stat.S_ISFIFO(os.lstat(at).st_mode), "not a regular file")}
        for what, (plant, still, message) in planted.items():
            for name, args in self.record_commands(self.path("data"), export).items():
                with self.subTest(planted=what, command=name):
                    folder = self.path("data")
                    os.makedirs(folder, exist_ok=True)
                    at = os.path.join(folder, "user.dat")
                    plant(at)
                    result = persist(*args, stdin=b"x", timeout=60)
                    self.assertExit(result, ERROR)
                    self.assertIn(message, result.stderr.decode())
                    self.assertTrue(still(at))
                    os.unlink(at)
        self.assertEqual(read(victim_dat), original)

    def test_record_commands_never_write_into_a_file_swapped_for_a_link_while_they_open_it(self):
        # The swap comes at each lock the command takes in turn, before the library's open and
        # while it holds the file: whenever it comes, the linked file is left as it was.
        victim = self.demo("victim")
        victim_dat = os.path.join(victim, "user.dat")
        export = self.path("export")
        self.assertExit(persist("export", self.demo("source"), export), OK)
        original = read(victim_dat)
        refused = 0
        for name in ("put", "rm", "import"):
            for after in range(1, 12):
                with self.subTest(command=name, lock=after):
                    folder = self.demo(f"data-{name}-{after}")
                    args = self.record_commands(folder, export)[name]
                    link = os.path.join(folder, "user.dat")
                    env = dict(os.environ, LD_PRELOAD=SWAP_HOOK, SWAP_LINK_AT=link, SWAP_LINK_TO=victim_dat,
                               SWAP_LINK_AFTER=str(after),
                               ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
                    result = subprocess.run([BINARY, *args], input=b"x", stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, env=env, timeout=120)
                    self.assertEqual(read(victim_dat), original, result.stderr.decode())
                    if result.returncode != OK and os.path.islink(link):
                        refused += 1
        self.assertGreater(refused, 0)  # the swap did come while the commands ran

    def test_put_writes_into_the_folder_it_opened_even_when_a_link_replaces_it_meanwhile(self):
        victim = self.demo("victim")
        victim_dat = os.path.join(victim, "user.dat")
        original = read(victim_dat)
        for after in range(1, 8):
            with self.subTest(lock=after):
                folder = self.demo(f"data-{after}")
                moved = folder + ".moved"
                env = dict(os.environ, LD_PRELOAD=SWAP_HOOK, SWAP_LINK_AT=folder, SWAP_LINK_TO=victim,
                           SWAP_MOVE_TO=moved, SWAP_LINK_AFTER=str(after),
                           ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
                result = subprocess.run([BINARY, "put", folder, "user", "ann", "version", "-"], input=b"new",
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=120)
                self.assertExit(result, OK)
                self.assertEqual(read(victim_dat), original)
                written_in = moved if os.path.islink(folder) else folder
                self.assertEqual(persist("get", written_in, "user", "ann", "version").stdout, b"new")

    def test_as_root_another_users_folder_or_file_is_refused_unless_allowed(self):
        as_root(self)
        export = self.path("export")
        self.assertExit(persist("export", self.demo("source"), export), OK)
        for owned in ("folder", "file"):
            for name in ("put", "rm", "import"):
                with self.subTest(owned=owned, command=name):
                    folder = self.demo(f"{owned}-{name}")
                    os.chown(folder if owned == "folder" else os.path.join(folder, "user.dat"), OTHER_UID, OTHER_UID)
                    args = self.record_commands(folder, export)[name]
                    before = read(os.path.join(folder, "user.dat"))
                    result = persist(*args, stdin=b"x")
                    self.assertExit(result, ERROR)
                    self.assertIn(f"belongs to user {OTHER_UID}", result.stderr.decode())
                    self.assertIn("--allow-other-owner", result.stderr.decode())
                    self.assertEqual(read(os.path.join(folder, "user.dat")), before)
                    self.assertExit(persist(*args, "--allow-other-owner", stdin=b"x"), OK)

    def test_export_while_another_user_plants_links(self):
        as_root(self)
        os.chmod(self.tmp, 0o755)  # the other user can reach the folders below
        original = self.demo()
        secret = self.path("secret")
        write(secret, b"root's own")
        outside = self.path("outside")
        os.mkdir(outside, 0o777)
        for case, premade in (("OUT made by export", False), ("OUT of the other user", True)):
            with self.subTest(case=case):
                out = self.path(case.replace(" ", "-"))
                if premade:
                    os.mkdir(out)
                    os.chown(out, OTHER_UID, OTHER_UID)

                def plant():
                    # In a folder of its own, it strikes once the export has started writing.
                    if premade and not os.path.exists(os.path.join(out, "users")):
                        return
                    for name, target in (("manifest.json.tmp", secret), ("manifest.json", secret),
                                         ("users", outside), ("groups", outside)):
                        with contextlib.suppress(OSError):
                            os.symlink(target, os.path.join(out, name))
                    with contextlib.suppress(OSError):
                        os.symlink(secret, os.path.join(out, "users", "ann", "photo"))

                with racing_user(plant):
                    result = persist("export", original, out)
                self.assertExit(result, ERROR if premade else OK)
                self.assertEqual(read(secret), b"root's own")
                self.assertEqual(os.listdir(outside), [])
                if not premade:
                    for where, folders, files in os.walk(out):
                        for name in folders + files:
                            self.assertFalse(os.path.islink(os.path.join(where, name)), name)
                    self.assertEqual(os.stat(out).st_uid, 0)

    def test_import_reads_only_regular_files_inside_the_folder(self):
        original = self.demo()
        outside = self.path("outside")
        os.mkdir(outside)
        secret = os.urandom(1234)
        write(os.path.join(outside, "secret"), secret)
        crc = "%08x" % zlib.crc32(secret)

        def with_record(out, rel, size, crc32):
            manifest = json.loads(read(os.path.join(out, "manifest.json")))
            manifest["users"][0]["records"]["photo"] = {"file": rel, "size": size, "crc32": crc32}
            write(os.path.join(out, "manifest.json"), json.dumps(manifest).encode())

        def linked_folder(out):
            os.symlink(outside, os.path.join(out, "users", "link"))
            with_record(out, "users/link/secret", 1, "00000000")

        def linked_record(out):  # listed with the outside file's true size and CRC
            os.symlink(os.path.join(outside, "secret"), os.path.join(out, "users", "linked"))
            with_record(out, "users/linked", len(secret), crc)

        def fifo_record(out):
            os.mkfifo(os.path.join(out, "users", "fifo"))
            with_record(out, "users/fifo", 10, "00000000")

        def fifo_manifest(out):
            os.rename(os.path.join(out, "manifest.json"), os.path.join(out, "old"))
            os.mkfifo(os.path.join(out, "manifest.json"))

        def sparse_record(out):  # far longer than listed: refused before it is read
            with open(os.path.join(out, "users", "sparse"), "wb") as f:
                f.truncate(3 << 30)
            with_record(out, "users/sparse", 10, "00000000")

        cases = {
            "a symbolic link to a folder outside": (linked_folder, "symbolic link"),
            "a symbolic link to a file outside": (linked_record, "symbolic link"),
            "a FIFO as record": (fifo_record, "FIFO"),
            "a FIFO as manifest": (fifo_manifest, "FIFO"),
            "a sparse 3 GiB record": (sparse_record, "holds 3221225472 bytes, the manifest says 10"),
        }
        if os.geteuid() == 0:
            def zero_device(out):
                os.mknod(os.path.join(out, "users", "zero"), 0o600 | stat.S_IFCHR, os.makedev(1, 5))
                with_record(out, "users/zero", 10, "00000000")
            cases["a device reading zeros"] = (zero_device, "device")
        for name, (make, message) in cases.items():
            with self.subTest(case=name):
                out = self.path(name.replace(" ", "-"))
                self.assertExit(persist("export", original, out), OK)
                make(out)
                target = self.path("target")
                result = persist("import", out, target, timeout=60)
                self.assertExit(result, ERROR)
                text = result.stderr.decode()
                self.assertIn(message, text)
                self.assertNotIn(str(len(secret)), text)  # nothing about the outside file
                self.assertNotIn(crc, text)
                self.assertFalse(os.path.exists(target))


class CheckTest(ToolTest):
    """check: a report and an exit code, never a change."""

    def test_a_sound_file(self):
        folder = self.demo()
        result = persist("check", os.path.join(folder, "user.dat"))
        self.assertExit(result, OK)
        self.assertIn("sound", result.stdout.decode())
        quiet = persist("check", "-q", os.path.join(folder, "qun.dat"))
        self.assertExit(quiet, OK)
        self.assertEqual(quiet.stdout, b"")

    def test_damaged_files_are_reported_and_never_changed(self):
        for name, damage in DAMAGE.items():
            with self.subTest(damage=name):
                folder = self.demo(name.replace(" ", "-"))
                user_dat = os.path.join(folder, "user.dat")
                damaged = damage(read(user_dat))
                write(user_dat, damaged)
                result = persist("check", user_dat)
                self.assertExit(result, DAMAGED)
                self.assertIn("damaged", result.stdout.decode())
                # Commands that would write refuse it, before the library ever opens it.
                self.assertExit(persist("put", folder, "user", "ann", "version", stdin=b"x"), DAMAGED)
                self.assertExit(persist("rm", folder, "user", "ann"), DAMAGED)
                self.assertExit(persist("compact", user_dat), DAMAGED)
                self.assertEqual(read(user_dat), damaged)

    def test_a_file_that_is_not_a_compound_file_is_never_changed(self):
        folder = self.path("data")
        os.mkdir(folder)
        user_dat = os.path.join(folder, "user.dat")
        text = b"name,version\nann,1\n" * 40
        write(user_dat, text)
        for args in (("check", user_dat), ("tree", user_dat), ("compact", user_dat),
                     ("ls", folder, "users"), ("get", folder, "user", "ann", "version"),
                     ("put", folder, "user", "ann", "version", "-"), ("rm", folder, "user", "ann")):
            with self.subTest(command=args[0]):
                result = persist(*args, stdin=b"v2")
                self.assertExit(result, ERROR)
                self.assertIn("not a compound file", result.stderr.decode())
        self.assertEqual(read(user_dat), text)
        self.assertEqual(sorted(os.listdir(folder)), ["user.dat"])

    def test_a_damaged_entry_is_named_and_the_others_are_listed_and_exported(self):
        for where in ("record", "entry"):
            folder = damaged_entry_folder(self, f"damaged-{where}", where)
            ls = persist("ls", folder, "--json")
            self.assertExit(ls, DAMAGED)
            versions = {e["id"]: (e["version"] or {}).get("text")
                        for e in json.loads(ls.stdout)["users"]["entries"]}
            self.assertEqual(versions, {"ann": "v-ann", "bad": None, "zed": "v-zed"})
            out = self.path(f"out-{where}")
            for args in (("ls", folder), ("export", folder, out), ("get", folder, "user", "bad", "version")):
                with self.subTest(damaged=where, command=args[0]):
                    result = persist(*args)
                    self.assertExit(result, DAMAGED)
                    self.assertRegex(result.stderr.decode(), r"'bad'.*damaged: ")
                    self.assertNotIn("open elsewhere", result.stderr.decode())
            manifest = json.loads(read(os.path.join(out, "manifest.json")))
            self.assertEqual([e["id"] for e in manifest["users"]], ["ann", "zed"])
            self.assertEqual(sorted(os.listdir(os.path.join(out, "users"))), ["ann", "zed"])

    def test_export_keeps_the_intact_records_of_a_damaged_entry(self):
        photo = bytes(range(256)) * 40
        folder = damaged_entry_folder(self, "damaged", "record", photo=photo)
        out = self.path("out")
        result = persist("export", folder, out)
        self.assertExit(result, DAMAGED)
        self.assertRegex(result.stderr.decode(), r"reading the version of 'bad' failed: damaged: .*"
                                                 r"that record not exported")
        manifest = json.loads(read(os.path.join(out, "manifest.json")))
        records = {e["id"]: sorted(e["records"]) for e in manifest["users"]}
        self.assertEqual(records, {"ann": ["version"], "bad": ["photo"], "zed": ["version"]})
        self.assertEqual(read(os.path.join(out, manifest["users"][1]["records"]["photo"]["file"])), photo)
        # What went out comes back in.
        back = self.path("back")
        self.assertExit(persist("import", out, back), OK)
        self.assertEqual(persist("get", back, "user", "bad", "photo").stdout, photo)

    def test_a_full_disk_is_named_as_such(self):
        as_root(self)
        original = self.demo()
        exported = self.path("exported")
        self.assertExit(persist("export", original, exported), OK)
        full = self.path("full")
        os.mkdir(full)
        # Room for the start of user.dat, not for every record.
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=24k", "tmpfs", full],
                          capture_output=True).returncode != 0:
            self.skipTest("cannot mount a small tmpfs")
        try:
            for args, code in ((("import", exported, os.path.join(full, "data")), FAILED),
                               (("export", original, os.path.join(full, "out")), ERROR)):
                with self.subTest(command=args[0]):
                    result = persist(*args)
                    self.assertExit(result, code)
                    self.assertIn("no space left", result.stderr.decode().lower())
                    self.assertNotIn("open elsewhere", result.stderr.decode())
        finally:
            subprocess.run(["umount", full], check=True)

    def test_a_failed_write_names_its_cause(self):
        """put and rm say why the library's write failed: a full disk, a read-only file system, a
        folder the user may not write to."""
        as_root(self)
        photo = self.path("photo.bin")
        write(photo, b"p" * 200 * 1024)
        mounts = []

        def tmpfs(name, options):
            where = self.path(name)
            os.mkdir(where)
            if subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", where],
                              capture_output=True).returncode != 0:
                self.skipTest("cannot mount a tmpfs")
            mounts.append(where)
            return where

        def read_only_with_data(name):
            where = tmpfs(name, "size=1m")
            self.assertExit(persist("put", where, "user", "ann", "version", stdin=b"v1"), OK)
            subprocess.run(["mount", "-o", "remount,ro", where], check=True)
            return where

        def roots_folder(name):
            os.chmod(self.tmp, 0o755)  # the other user can reach it, not write to it
            where = self.path(name)
            os.mkdir(where, 0o755)
            return where

        try:
            cases = [
                ("full disk", lambda: tmpfs("full", "size=64k"), ("put", "user", "ann", "photo", photo),
                 "no space left on the device"),
                ("read-only, no file", lambda: tmpfs("ro", "ro,size=64k"),
                 ("put", "user", "ann", "version", "-"), "read-only"),
                ("read-only, with data", lambda: read_only_with_data("rodata"),
                 ("put", "user", "bob", "version", "-"), "read-only"),
                ("rm, read-only", lambda: read_only_with_data("rodata2"), ("rm", "user", "ann"), "read-only"),
            ]
            for name, make, args, cause in cases:
                with self.subTest(case=name):
                    folder = make()
                    result = persist(args[0], folder, *args[1:], stdin=b"v2")
                    self.assertIn(result.returncode, (FAILED, ERROR), result.stderr)
                    self.assertIn(cause, result.stderr.decode().lower())
            # A user who may not write to the folder is told so.
            folder = roots_folder("roots")
            result = subprocess.run(["setpriv", f"--reuid={OTHER_UID}", f"--regid={OTHER_UID}", "--clear-groups",
                                     BINARY, "put", folder, "user", "ann", "version", "-"],
                                    input=b"v", capture_output=True, timeout=60)
            self.assertExit(result, FAILED)
            self.assertIn("permission denied (the folder may not be written)", result.stderr.decode())
        finally:
            for where in reversed(mounts):
                subprocess.run(["umount", where], check=True)

    def test_missing_and_busy_files(self):
        self.assertExit(persist("check", self.path("nothing.dat")), ERROR)
        folder = self.demo()
        user_dat = os.path.join(folder, "user.dat")
        with held(user_dat):
            result = persist("check", user_dat)
            self.assertExit(result, BUSY)
            self.assertIn("open elsewhere", result.stderr.decode())
        with held(user_dat, fcntl.LOCK_SH):  # readers share the file
            self.assertExit(persist("check", user_dat), OK)


class TreeTest(ToolTest):
    def test_tree_shows_header_sectors_and_directory(self):
        folder = self.demo()
        user_dat = os.path.join(folder, "user.dat")
        result = persist("tree", user_dat)
        self.assertExit(result, OK)
        text = result.stdout.decode()
        for field in ("major version            3", "sector shift             9",
                      "mini stream cutoff       4096 bytes", "Root Entry/"):
            self.assertIn(field, text)
        # Counts and sector numbers are labelled as such: the header's list of FAT sectors by
        # number, their count apart.
        header = read(user_dat)
        self.assertRegex(text, rf"\n  FAT sector numbers +{u32(header, 76)}\n")
        self.assertRegex(text, rf"\n  FAT sector count +{u32(header, 44)}\n")
        self.assertRegex(text, rf"\n  first directory sector +sector {u32(header, 48)}\n")
        counts = tree_counts(text)
        sectors = int(text.split("sectors: ")[1].split()[0])
        self.assertEqual(sectors, os.path.getsize(user_dat) // 512 - 1)
        self.assertEqual(sum(counts.values()), sectors)
        for entry in DEMO_USERS:
            self.assertIn(f"── {entry}/", text)
        photo = len(persist("get", folder, "user", "bob", "photo").stdout)
        self.assertIn(f"{photo} bytes", text)

    def test_tree_of_a_damaged_file_shows_what_it_can(self):
        folder = self.demo()
        user_dat = os.path.join(folder, "user.dat")
        write(user_dat, damage_stream_size(read(user_dat)))
        result = persist("tree", user_dat)
        self.assertExit(result, DAMAGED)
        self.assertIn("header", result.stdout.decode())
        self.assertIn("damaged:", result.stdout.decode())


class CompactTest(ToolTest):
    def test_compact_keeps_every_record_and_passes_the_checker(self):
        folder = self.demo()
        user_dat = os.path.join(folder, "user.dat")
        os.chmod(user_dat, 0o640)
        before = self.snapshot(folder)
        size = os.path.getsize(user_dat)
        result = persist("compact", user_dat)
        self.assertExit(result, OK)
        self.assertLess(os.path.getsize(user_dat), size)
        self.assertExit(persist("check", "--strict", user_dat), OK)
        self.assertEqual(self.snapshot(folder), before)
        self.assertEqual(stat.S_IMODE(os.stat(user_dat).st_mode), 0o640)
        self.assertEqual(sorted(os.listdir(folder)), ["qun.dat", "user.dat"])  # no copy left over
        # Once compact, a file stays the same size when compacted again.
        compacted = os.path.getsize(user_dat)
        self.assertExit(persist("compact", user_dat), OK)
        self.assertEqual(os.path.getsize(user_dat), compacted)

    def test_compact_keeps_format_version_metadata_and_bytes(self):
        for version in (3, 4):
            with self.subTest(version=version):
                path = self.path(f"v{version}.dat")
                fixture("make", path, version)
                before, size = fixture("dump", path), os.path.getsize(path)
                free = tree_counts(persist("tree", path).stdout.decode())["free"]
                self.assertExit(persist("compact", path), OK)
                self.assertEqual(fixture("dump", path), before)
                self.assertLess(os.path.getsize(path), size)
                self.assertExit(persist("check", "--strict", path), OK)
                self.assertLess(tree_counts(persist("tree", path).stdout.decode())["free"], free)
                self.assertTrue(before.startswith(f"version {version} ".encode()))

    def test_compact_refuses_a_file_open_elsewhere(self):
        folder = self.demo()
        user_dat = os.path.join(folder, "user.dat")
        original = read(user_dat)
        holders = {"a host's store": lambda: held_by_engine(user_dat),
                   "a reader": lambda: held(user_dat, fcntl.LOCK_SH)}
        for name, hold in holders.items():
            with self.subTest(holder=name), hold():
                result = persist("compact", user_dat)
                self.assertExit(result, BUSY)
                self.assertIn("open elsewhere", result.stderr.decode())
                # So are the library's stores, which need the file to themselves.
                for args in (("put", folder, "user", "ann", "version", "-"), ("ls", folder),
                             ("get", folder, "user", "ann", "version"), ("export", folder, self.path("out"))):
                    with self.subTest(command=args[0]):
                        self.assertExit(persist(*args, stdin=b"x"), BUSY)
                self.assertFalse(os.path.exists(self.path("out")))
        self.assertEqual(read(user_dat), original)
        self.assertEqual(sorted(os.listdir(folder)), ["qun.dat", "user.dat"])

    def test_compact_through_a_symbolic_link_replaces_the_target(self):
        folder = self.demo()
        link = self.path("link.dat")
        os.symlink(os.path.join(folder, "qun.dat"), link)
        before = self.snapshot(folder)
        self.assertExit(persist("compact", link), OK)
        self.assertTrue(os.path.islink(link))
        self.assertEqual(self.snapshot(folder), before)


REALWORLD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "realworld")
OLEFILE_DUMP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "interop",
                            "olefile_dump.py")


def olefile_streams(path):
    """Every storage and stream as olefile reads it: {path: (type, size, sha256)}."""
    result = subprocess.run(["/usr/bin/python3", OLEFILE_DUMP, "--lenient", path], capture_output=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    return {e["path"]: (e["type"], e["size"], e.get("sha256")) for e in json.loads(result.stdout)["entries"]}


def ofd_lock(f):
    """Takes the record lock that a live compact or repair holds on its hidden copy."""
    fcntl.fcntl(f, fcntl.F_OFD_SETLK, struct.pack("hhqqi", fcntl.F_WRLCK, 0, 0, 0, 0))


class CompactSizeTest(ToolTest):
    def test_real_files_check_sound_and_compact_no_larger_with_every_stream_kept(self):
        names = sorted(n for n in os.listdir(REALWORLD) if not n.endswith((".md", ".txt")))
        self.assertGreaterEqual(len(names), 8)
        for name in names:
            with self.subTest(file=name):
                path = self.path(name)
                write(path, read(os.path.join(REALWORLD, name)))
                self.assertExit(persist("check", path), OK)
                before, size = olefile_streams(path), os.path.getsize(path)
                result = persist("compact", path)
                self.assertExit(result, OK)
                self.assertLessEqual(os.path.getsize(path), size)
                self.assertIn("free sectors 0 before, 0 after", result.stdout.decode())
                self.assertEqual(tree_counts(persist("tree", path).stdout.decode())["free"], 0)
                self.assertExit(persist("check", "--strict", path), OK)
                self.assertEqual(olefile_streams(path), before)

    def test_a_compacted_file_keeps_room_among_its_metadata_and_a_rewrite_pushes_few_pages(self):
        """Compact lays a large file's FAT, DIFAT, directory and mini FAT out first, with the last
        eighth of each of their FAT ranges free: a record's rewrite then puts its new metadata
        copies there, in the ranges of the FAT sectors it changes anyway. At 40,000 entries the
        FAT sectors that change lie past the header's 109 and the DIFAT moves too: only the part
        that lists them, kept at the front."""
        # Measured: 7.75 pages and 8.21 write calls at 10,000 (10.6 and 11.1 before the
        # compact), 8.32 and 8.56 at 40,000 (14.1 and 16.6 before).
        for entries, most_pages, most_writes in ((10000, 8.25, 8.75), (40000, 8.75, 9.0)):
            with self.subTest(entries=entries):
                path = self.path("vcards-%d.cfb" % entries)
                fixture("vcards", path, entries)
                aged = [float(v) for v in fixture("rewrite-cost", path, entries).split()[1::2]]
                self.assertExit(persist("compact", path), OK)
                counts = tree_counts(persist("tree", path).stdout.decode())
                metadata = counts["FAT"] + counts["DIFAT"] + counts["directory"] + counts["mini FAT"]
                # The free room is the metadata's: a seventh of it, and the rest of its last range.
                self.assertGreaterEqual(counts["free"], metadata // 7)
                self.assertLessEqual(counts["free"], metadata // 7 + 128)
                self.assertExit(persist("check", "--strict", path), OK)
                pages, writes, grew = [float(v) for v in fixture("rewrite-cost", path, entries).split()[1::2]]
                self.assertLessEqual(pages, most_pages, aged)
                self.assertLessEqual(writes, most_writes, aged)
                self.assertLess(pages, aged[0] - 2)
                self.assertLessEqual(grew, 64 << 10)
                os.remove(path)

    def test_compact_and_repair_remove_stale_copies_but_not_live_ones(self):
        folder = self.demo()
        user_dat = os.path.join(folder, "user.dat")
        for command in ("compact", "repair"):
            with self.subTest(command=command):
                # What a compact killed with SIGKILL leaves behind, and one whose maker still works.
                stale = [os.path.join(folder, ".user.dat.compact-a1b2c3"), os.path.join(folder, ".user.dat.repair-x9y8z7")]
                for path in stale:
                    write(path, b"\0" * 4096)
                    os.setxattr(path, "user.persist.copy", path.rsplit(".", 1)[1].split("-")[0].encode())
                # A file of the same kind of name that the tool did not make: it has no mark.
                unmarked = os.path.join(folder, ".user.dat.repair-h4nd00")
                write(unmarked, b"\0" * 4096)
                live = os.path.join(folder, ".user.dat.compact-L1V3L1")
                write(live, b"\0" * 4096)
                other = os.path.join(folder, ".user.dat.compact-notours")  # not a name of ours
                write(other, b"")
                with open(live, "r+b") as f:
                    ofd_lock(f)
                    if command == "repair":
                        self.damage_one_photo(user_dat)
                    self.assertExit(persist(command, user_dat), PARTIAL if command == "repair" else OK)
                    for path in stale:
                        self.assertFalse(os.path.exists(path), path)
                    self.assertTrue(os.path.exists(live))
                    self.assertTrue(os.path.exists(other))
                    self.assertEqual(read(unmarked), b"\0" * 4096)
                os.unlink(live)
                os.unlink(other)
                os.unlink(unmarked)

    def test_compact_and_repair_refuse_a_file_swapped_for_a_link_while_they_open_it(self):
        victim = self.demo("victim")
        victim_dat = os.path.join(victim, "user.dat")
        original = read(victim_dat)
        for command in ("compact", "repair"):
            with self.subTest(command=command):
                folder = self.demo(command)
                user_dat = os.path.join(folder, "user.dat")
                env = dict(os.environ, LD_PRELOAD=SWAP_HOOK, SWAP_LINK_AT=user_dat, SWAP_LINK_TO=victim_dat,
                           SWAP_LINK_AFTER="1",
                           ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
                result = subprocess.run([BINARY, command, user_dat], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=env, timeout=120)
                self.assertExit(result, ERROR)
                self.assertIn("was replaced while it was opened", result.stderr.decode())
                self.assertTrue(os.path.islink(user_dat))  # nothing renamed over the link
                self.assertEqual(read(victim_dat), original)

    def test_compact_and_repair_set_mode_and_owner_only_on_their_own_copy(self):
        for command in ("compact", "repair"):
            with self.subTest(command=command):
                folder = self.demo(command)
                user_dat = os.path.join(folder, "user.dat")
                if command == "repair":
                    self.damage_one_photo(user_dat)
                os.chmod(user_dat, 0o640)
                if os.geteuid() == 0:
                    os.chown(user_dat, OTHER_UID, OTHER_UID)
                original = read(user_dat)
                target = self.path(command + "-target")
                write(target, b"not theirs")
                os.chmod(target, 0o600)
                before = os.stat(target)
                env = dict(os.environ, LD_PRELOAD=SWAP_HOOK, SWAP_HOOK_DIR=folder, SWAP_HOOK_TARGET=target,
                           ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
                result = subprocess.run([BINARY, command, user_dat], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=env, timeout=120)
                # The copy was swapped for a link before its mode was set: the command notices
                # that its copy is gone and changes nothing.
                self.assertExit(result, ERROR)
                self.assertIn("replaced meanwhile", result.stderr.decode())
                after = os.stat(target)
                self.assertEqual((stat.S_IMODE(after.st_mode), after.st_uid, after.st_gid),
                                 (stat.S_IMODE(before.st_mode), before.st_uid, before.st_gid))
                self.assertEqual(read(target), b"not theirs")
                self.assertEqual(read(user_dat), original)

    def test_a_killed_compact_leaves_a_copy_that_the_next_one_removes(self):
        folder = self.path("big")
        os.mkdir(folder)
        path = os.path.join(folder, "big.dat")
        fixture("make", path, 3)
        proc = subprocess.Popen([BINARY, "compact", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # Stop it as soon as its copy exists (or let it finish: then there is nothing to remove).
        while proc.poll() is None and not [n for n in os.listdir(folder) if ".compact-" in n]:
            pass
        proc.kill()
        proc.wait(timeout=60)
        self.assertExit(persist("compact", path), OK)
        self.assertEqual(os.listdir(folder), ["big.dat"])

    @staticmethod
    def damage_one_photo(user_dat):
        write(user_dat, damage_fat_loop(read(user_dat)))


# For each case of the engine's malformed-file table that repair changes: the elements of the
# sample file (see cfb/testing/raw/malformed_cases.h) that it loses. Every other element is kept with
# its bytes. "?/" stands for an element whose storage cannot be found.
REPAIR_LOSES = {
    "fat_chain_loop": {"/photo"},
    "fat_chains_shared": {"/photo"},
    "fat_chain_joins_another": {"/photo"},
    "fat_chain_into_directory": {"/photo"},
    "stream_size_beyond_chain": {"/photo"},
    "file_truncated_mid_stream": {"/photo"},
    "size_past_4gib_v4": {"/photo"},
    "size_all_ones_v4": {"/vcard"},
    "mini_chain_loop": {"/contacts/nested/x"},
    "stream_size_beyond_mini_chain": {"/vcard"},
    "mini_stream_chain_loop": {"/contacts/nested/x", "/contacts/nested/y", "/\u00ffber"},
    "minifat_start_out_of_range": {"/contacts/a", "/contacts/nested/x", "/contacts/nested/y", "/vcard",
                                   "/\u00ffber"},
    # Links name two entries whose directory sector is behind the lost FAT sectors.
    "difat_loop": {"?/a", "?/(entry 5)", "?/(entry 10)"},
    # The directory's rest is the one unclaimed chain that reads as entries: nothing is lost.
    "directory_chain_loop": set(),
    # A chain must end where its size does: the size is not to be trusted.
    "stream_chain_longer_than_size": {"/photo"},
    "duplicate_sibling_names": {"/photo"},
    "name_with_slash": {"/\u00ffb/r"},
    "orphan_entry": {"?/ghost"},
    "root_entry_unused": {"/contacts/a", "/contacts/nested/x", "/contacts/nested/y", "?/photo", "?/vcard",
                          "?/\u00ffber"},
    "directory_cycle_to_root": set(),
    "sibling_link_out_of_range": set(),
    "unknown_object_type": set(),
    "child_link_out_of_range": set(),
    "storage_child_is_itself": set(),
    "entry_reached_twice": set(),
    "sibling_cycle": set(),
    "mini_chains_shared": {"/vcard"},
    "small_stream_in_regular_sectors": {"/vcard"},
    "major_version_5": set(),
    "sector_shift_7": set(),
}
# Cases of the table on files other than the sample: what repair keeps is not compared with it.
NOT_ON_THE_SAMPLE = {"sibling_chain_cycle", "storage_nesting_cycle"}
BEYOND_REPAIR = {"directory_start_endofchain", "directory_start_out_of_range", "file_shorter_than_header",
                 "file_truncated_to_header"}


class RepairTest(ToolTest):
    def malformed(self):
        folder = self.path("malformed")
        os.mkdir(folder)
        fixture("malformed", folder)
        return folder

    def dump_lines(self, path):
        return set(fixture("dump", path).decode().splitlines())

    def test_repair_of_every_malformed_case_keeps_what_is_intact(self):
        folder = self.malformed()
        sound = {v: self.dump_lines(os.path.join(folder, f"sound_v{v}.cfb")) for v in (3, 4)}
        seen = set()
        for name in sorted(os.listdir(folder)):
            case = name[:-len(".cfb")]
            with self.subTest(case=case):
                path = os.path.join(folder, name)
                original = read(path)
                result = persist("repair", "--json", path)
                if case in BEYOND_REPAIR or result.returncode not in (OK, PARTIAL):
                    self.assertIn(case, BEYOND_REPAIR | {"empty_file", "signature_wrong",
                                                          "difat_entry_points_to_directory",
                                                          "directory_start_freesect"})
                    self.assertIn(result.returncode, (DAMAGED, ERROR))
                    self.assertEqual(read(path), original)
                    self.assertEqual([n for n in os.listdir(folder) if case + ".cfb." in n], [])
                    continue
                report = json.loads(result.stdout)
                if report["sound"]:
                    self.assertEqual(read(path), original)  # nothing to repair
                    self.assertNotIn(case, REPAIR_LOSES)
                    continue
                seen.add(case)
                damaged = [n for n in os.listdir(folder) if n.startswith(name + ".damaged-")]
                self.assertEqual(len(damaged), 1)
                self.assertEqual(read(os.path.join(folder, damaged[0])), original)
                self.assertExit(persist("check", "--strict", path), OK)
                lost = {e["path"] for e in report["elements"] if not e["kept"]}
                self.assertExit(result, PARTIAL if lost or not report["complete"] else OK)
                for e in report["elements"]:  # an entry known only by a link to it has no type
                    self.assertEqual(e["type"] == "unknown", e["path"].startswith("?/(entry "), e)
                for e in report["elements"]:
                    self.assertEqual(e["why"] != "", not e["kept"] or e["why"].startswith("no link"), e)
                if case in REPAIR_LOSES:
                    self.assertEqual(lost, REPAIR_LOSES[case])
                # What is kept reads the same through the engine as in the sound sample.
                lines = self.dump_lines(path)
                version = 4 if any(line.startswith("version 4") for line in lines) else 3
                extra = lines - sound[version]
                if case in ("duplicate_sibling_names", "siblings_out_of_order"):  # names changed
                    content = lambda ls: {line.split(" ", 2)[2] for line in ls if line.startswith("stream ")}
                    self.assertLessEqual(content(lines), content(sound[version]))
                elif case not in NOT_ON_THE_SAMPLE:
                    self.assertEqual(extra, set())
                kept_paths = {e["path"] for e in report["elements"] if e["kept"]}
                self.assertEqual(len(lines) - 1, len(kept_paths))
        self.assertEqual(set(REPAIR_LOSES) - seen, set())

    def test_repair_of_a_damaged_data_file_keeps_the_other_records(self):
        folder = self.demo()
        user_dat = os.path.join(folder, "user.dat")
        before = self.snapshot(folder)
        write(user_dat, damage_fat_loop(read(user_dat)))
        dry = persist("repair", "--dry-run", user_dat)
        self.assertExit(dry, DAMAGED)
        self.assertIn("LOST", dry.stdout.decode())
        self.assertIn("its chain loops", dry.stdout.decode())
        self.assertEqual(sorted(os.listdir(folder)), ["qun.dat", "user.dat"])
        result = persist("repair", "--json", user_dat)
        self.assertExit(result, PARTIAL)
        report = json.loads(result.stdout)
        lost = [e for e in report["elements"] if not e["kept"]]
        self.assertEqual(len(lost), 1)
        self.assertEqual(lost[0]["why"], "its chain loops")
        entry, record = lost[0]["path"].strip("/").split("/")
        after = self.snapshot(folder)
        self.assertEqual(after, {k: v for k, v in before.items() if (k[0], k[1].split("@")[0], k[2]) != ("user", entry, record)})
        self.assertEqual(len(after), len(before) - 1)
        # Now sound: a second repair leaves it as it is.
        self.assertIn("nothing to repair", persist("repair", user_dat).stdout.decode())

    def test_repair_leaves_a_sound_file_and_refuses_one_open_elsewhere(self):
        folder = self.demo()
        user_dat = os.path.join(folder, "user.dat")
        original = read(user_dat)
        result = persist("repair", user_dat)
        self.assertExit(result, OK)
        self.assertIn("nothing to repair", result.stdout.decode())
        write(user_dat, damage_stream_size(original))
        damaged = read(user_dat)
        with held_by_engine(user_dat):
            self.assertExit(persist("repair", user_dat), BUSY)
        with held(user_dat, fcntl.LOCK_SH):
            self.assertExit(persist("repair", user_dat), BUSY)
        self.assertEqual(read(user_dat), damaged)
        self.assertEqual(sorted(os.listdir(folder)), ["qun.dat", "user.dat"])


# --- one-field damages of a small multi-user file, judged by salvage_oracle -----------------------

def _fat_slot(model, sector):
    return model.offset(model.fat_sectors[sector // 128]) + 4 * (sector % 128)


def _minifat_slot(model, mini):
    return model.offset(model.minifat_chain[mini // 128]) + 4 * (mini % 128)


def _entry_of(model, path):
    return model.path_entries[path][-1]


def _chain_of(model, path):
    e = model.entry(_entry_of(model, path))
    if e["size"] >= 4096:
        return model.chain(e["start"])
    out, m = [], e["start"]
    while m != 0xFFFFFFFE:
        out.append(m)
        m = model.minifat[m]
    return out


def _put32(data, offset, value):
    data = bytearray(data)
    struct.pack_into("<I", data, offset, value)
    return bytes(data)


def _short_last_fat_sector(data, model):
    """The FAT sector moved to the file's end and cut short (its cut slots read as zero, for
    sectors past the end), and one mini chain looping: (the sound file, the damaged one)."""
    count = (len(data) - 512) // 512
    assert count < 127 and len(model.fat_sectors) == 1
    old = model.fat_sectors[0]
    fat = bytearray(data[model.offset(old):model.offset(old) + 512])
    struct.pack_into("<I", fat, 4 * old, 0xFFFFFFFF)
    struct.pack_into("<I", fat, 4 * count, 0xFFFFFFFD)
    sound = bytearray(data + bytes(fat))
    struct.pack_into("<I", sound, 76, count)
    sound[model.offset(old):model.offset(old) + 512] = bytes(512)
    sound = bytes(sound)
    vcard = _chain_of(model, "/zo\u00eb/vcard")
    damaged = _put32(sound, _minifat_slot(model, vcard[1]), vcard[1])
    return sound, damaged[:len(damaged) - 512 + 4 * (count + 1)]


def _earlier_into_later(data, model, regular):
    """A link of an earlier stream's chain (in directory order) into a later one's first unit, so
    that the earlier chain still holds exactly its size: only which chain starts where tells."""
    streams = [p for p in model.streams if (model.entry(_entry_of(model, p))["size"] >= 4096) == regular]
    pairs = [(a, b) for a in streams for b in streams
             if _entry_of(model, a) < _entry_of(model, b) and len(_chain_of(model, a)) > len(_chain_of(model, b))]
    first, later = max(pairs, key=lambda ab: len(_chain_of(model, ab[1])))
    k = len(_chain_of(model, first)) - len(_chain_of(model, later)) - 1
    slot = _fat_slot if regular else _minifat_slot
    return data, _put32(data, slot(model, _chain_of(model, first)[k]), _chain_of(model, later)[0])


def _child_into_another(data, model, user, other):
    """user's child link pointed at a node below the top of other's tree."""
    top = model.entry(model.entry(_entry_of(model, other))["child"])
    target = top["left"] if top["left"] != 0xFFFFFFFF else top["right"]
    return data, _put32(data, model.entries[_entry_of(model, user)] + 76, target)


def _sibling_into_another(data, model):
    version = _entry_of(model, "/bob/version")
    for n in model.path_entries:
        e = model.entry(model.path_entries[n][-1])
        if n.count("/") == 1 and e["left"] == 0xFFFFFFFF:
            return data, _put32(data, model.entries[model.path_entries[n][-1]] + 68, version)
    raise AssertionError("no root entry with a free left link")


def _structure_into_stream(data, model, chain):
    """A link of one of the file's own chains pointed at the first sector of ann's photo, a
    stream of zeros: the structure's chain ends there, the photo keeps its sectors. The
    directory's link is the one after the sector that lists the photo."""
    photo = _entry_of(model, "/ann/photo")
    start = model.entry(photo)["start"]
    if chain is None:
        return data, _put32(data, _fat_slot(model, model.dir_chain[photo // 4]), start)
    return data, _put32(data, _fat_slot(model, chain(model)[0]), start)


def _stray_fat_value_past_the_end(data, model):
    """The FAT's slot for a sector past the file's end holds a link to the directory's second
    sector (no chain can pass through it, so the file is sound), and the directory's chain ends
    after its first sector: its rest must still be found."""
    count = (len(data) - 512) // 512
    assert count < 127 and len(model.fat_sectors) == 1 and len(model.dir_chain) >= 2
    sound = _put32(data, _fat_slot(model, 127), model.dir_chain[1])
    return sound, _put32(sound, _fat_slot(model, model.dir_chain[0]), 0xFFFFFFFE)


def _size_high_half_names_a_structure_sector(data, model):
    """A small stream's size with its high half set, which version 3 ignores, and its first mini
    sector's number that of a sector of the directory or the mini stream: no structure may end
    there as at a large stream's start. The damage is the directory's chain ending early."""
    structure = set(model.dir_chain[1:] + model.minifat_chain[1:] + model.mini_chain[1:])
    small = [p for p in model.streams if 0 < model.entry(_entry_of(model, p))["size"] < 4096
             and model.entry(_entry_of(model, p))["start"] in structure]
    sound = _put32(data, model.entries[_entry_of(model, small[0])] + 124, 0xFFFFFF00)
    return sound, _put32(sound, _fat_slot(model, model.dir_chain[0]), 0xFFFFFFFE)


ONE_FIELD_DAMAGES = {
    "short last FAT sector, one mini chain loops": _short_last_fat_sector,
    "directory chain ends early": lambda d, m: (d, _put32(d, _fat_slot(m, m.dir_chain[0]), 0xFFFFFFFE)),
    "directory chain ends early, a stray FAT value past the file leads to its rest": _stray_fat_value_past_the_end,
    "directory chain ends early, a small stream's size has its high half set": _size_high_half_names_a_structure_sector,
    "directory chain link past the file": lambda d, m: (d, _put32(d, _fat_slot(m, m.dir_chain[1]), 0x00FFFFF0)),
    "FAT link of an earlier stream into a later one": lambda d, m: _earlier_into_later(d, m, True),
    "mini FAT link of an earlier stream into a later one": lambda d, m: _earlier_into_later(d, m, False),
    # Both ways round: which storage a walk meets first must not matter.
    "child link into another user's subtree": lambda d, m: _child_into_another(d, m, "/zo\u00eb", "/ann"),
    "child link into another user's subtree, the other way": lambda d, m: _child_into_another(d, m, "/ann", "/zo\u00eb"),
    "sibling link into another storage's subtree": _sibling_into_another,
    "directory chain link into a stream of zeros": lambda d, m: _structure_into_stream(d, m, None),
    "directory chain link into the middle of a stream": lambda d, m: (
        d, _put32(d, _fat_slot(m, m.dir_chain[1]), _chain_of(m, "/zo\u00eb/photo")[3])),
    "mini FAT chain link into a stream": lambda d, m: _structure_into_stream(d, m, lambda m: m.minifat_chain),
    "mini stream chain link into a stream": lambda d, m: _structure_into_stream(d, m, lambda m: m.mini_chain),
}


# Kept although a changed link reaches them too: the name order of their tree tells.
KEPT_BY_TREE_ORDER = {"sibling link into another storage's subtree": {"/bob/version"}}


class SalvageTest(ToolTest):
    """repair over one-field damages, with one oracle computed from the raw bytes alone."""

    def base_file(self):
        folder = self.demo()
        # Two more photos past the mini stream's cutoff, and one below it.
        for user, size in (("ann", 6000), ("zo\u00eb", 9000), ("chen", 1000)):
            source = self.path(f"{user}.photo")
            write(source, bytes(size) if user == "ann" else bytes((i * 7 + size) & 0xFF for i in range(size)))
            self.assertExit(persist("put", folder, "user", user, "photo", source), OK)
        return read(os.path.join(folder, "user.dat"))

    def assert_oracle(self, sound, damaged, name):
        folder = self.path(name.replace(" ", "_").replace("'", ""))
        os.mkdir(folder)
        path = os.path.join(folder, "user.dat")
        write(path, sound)
        self.assertExit(persist("check", path), OK)
        model = salvage_oracle.Model(sound)
        keep = salvage_oracle.must_keep(sound, damaged, model)
        write(path, damaged)
        result = persist("repair", "--json", path)
        report = json.loads(result.stdout)
        lost = [e for e in report["elements"] if not e["kept"]]
        self.assertExit(result, PARTIAL if lost or not report["complete"] else OK)
        lines = fixture("dump", path).decode().splitlines()
        streams = {line.split(" ")[1]: line.split(" ", 2)[2] for line in lines if line.startswith("stream ")}
        own = {p: f"size={len(b)} crc={zlib.crc32(b):08x}" for p, (b, _) in model.streams.items()}
        # Every stream the damage left alone is kept at its path with its bytes.
        for p, body in keep.items():
            self.assertEqual(streams.get(p), own[p], p)
        # No path holds bytes that were not its own.
        for p, text in streams.items():
            self.assertEqual(own.get(p), text, p)
        # Every entry not kept is listed, with a reason.
        self.assertTrue(report["complete"])
        self.assertEqual(len(report["elements"]), len(model.path_entries))
        self.assertEqual(len(report["elements"]) - len(lost), len(lines) - 1)
        self.assertTrue(all(e["why"] for e in lost))
        return keep, lost

    def test_dry_run_on_a_2000_gib_sparse_damaged_file_is_bounded_in_memory(self):
        folder = self.demo()
        path = os.path.join(folder, "user.dat")
        write(path, damage_fat_loop(read(path)))
        os.truncate(path, 2000 << 30)  # sparse: its length alone must cost nothing
        # A fresh process runs it, so that the peak it reports is this run's. Without a sanitizer
        # (whose shadow memory is address space) the address space is limited as well.
        probe = ("import json, resource, subprocess, sys\n"
                 "if sys.argv[1] == 'limit':\n"
                 "    resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))\n"
                 "r = subprocess.run(sys.argv[2:], capture_output=True)\n"
                 "peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss\n"
                 "print(json.dumps([r.returncode, r.stdout.decode(), r.stderr.decode(), peak]))\n")
        sanitized = b"__asan_init" in read(BINARY) or b"__tsan_init" in read(BINARY)
        out = subprocess.run([sys.executable, "-c", probe, "none" if sanitized else "limit", BINARY, "repair",
                              "--dry-run", "--json", path], capture_output=True, timeout=300)
        code, stdout, stderr, peak_kib = json.loads(out.stdout)
        self.assertEqual(code, DAMAGED, stderr)
        report = json.loads(stdout)
        self.assertTrue(report["complete"])
        self.assertEqual([e["path"] for e in report["elements"] if not e["kept"]], ["/bob/photo"])
        self.assertLess(peak_kib, 512 << 10)  # 4 bytes a sector of its length would be 16 GiB
        self.assertLess(os.stat(path).st_blocks * 512, 1 << 20)  # and nothing was written into it

    def test_one_field_damages_lose_nothing_intact(self):
        data = self.base_file()
        model = salvage_oracle.Model(data)
        self.assertGreaterEqual(sum(model.entry(_entry_of(model, p))["size"] >= 4096 for p in model.streams), 3)
        for name, damage in ONE_FIELD_DAMAGES.items():
            with self.subTest(damage=name):
                sound, damaged = damage(data, model)
                keep, lost = self.assert_oracle(sound, damaged, name)
                for path in KEPT_BY_TREE_ORDER.get(name, ()):
                    self.assertNotIn(_entry_of(model, path), {e["entry"] for e in lost}, path)
                # The oracle must ask for something: some of the file is intact in each case.
                self.assertGreaterEqual(len(keep), 3)

    def test_a_directory_rest_that_cannot_be_found_is_never_reported_complete(self):
        """The directory's chain cut after its first sector, and the sectors of its rest made into
        bytes no directory holds: the links past the cut name entries that are lost, and the report
        must list them and say that its list is not complete."""
        data = self.base_file()
        model = salvage_oracle.Model(data)
        self.assertGreaterEqual(len(model.dir_chain), 2)
        damaged = bytearray(_put32(data, _fat_slot(model, model.dir_chain[0]), 0xFFFFFFFE))
        for sector in model.dir_chain[1:]:
            at = model.offset(sector)
            damaged[at:at + 512] = b"\xa5" * 512
        folder = self.path("rest_lost")
        os.mkdir(folder)
        path = os.path.join(folder, "user.dat")
        write(path, bytes(damaged))
        result = persist("repair", "--json", path)
        report = json.loads(result.stdout)
        self.assertExit(result, PARTIAL)
        self.assertFalse(report["complete"])
        lost = [e["path"] for e in report["elements"] if not e["kept"]]
        self.assertTrue(any(p.startswith("?/(entry ") for p in lost), lost)


class UsageTest(ToolTest):
    COMMANDS = ("demo", "ls", "get", "put", "rm", "check", "tree", "export", "import", "compact", "repair")

    def test_help(self):
        result = persist("--help")
        self.assertExit(result, OK)
        text = result.stdout.decode()
        for command in self.COMMANDS:
            self.assertIn(command, text)
        self.assertIn("Exit codes", text)
        for command in self.COMMANDS:
            with self.subTest(command=command):
                self.assertExit(persist(command, "--help"), OK)

    def test_wrong_command_lines(self):
        for args in ((), ("frobnicate",), ("get", "dir", "user"), ("get", "d", "person", "a", "vcard"),
                     ("get", "d", "user", "a", "vcard", "x", "-o", "y"),
                     ("ls", "d", "everything"), ("check",)):
            with self.subTest(args=args):
                result = persist(*args)
                self.assertExit(result, USAGE)
                self.assertNotEqual(result.stderr, b"")


def main():
    global BINARY, FIXTURE, SWAP_HOOK
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--fixture", required=True)
    parser.add_argument("--swap-hook", required=True)
    args, rest = parser.parse_known_args()
    BINARY = os.path.abspath(args.binary)
    FIXTURE = os.path.abspath(args.fixture)
    SWAP_HOOK = os.path.abspath(args.swap_hook)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
