#!/usr/bin/env python3
"""Interop tests between the Linux build (the library on our engine) and the Windows build (the
library on ole32), the Windows side run under wine. Both sides are persist_interop (see
interop_tool.cc).

  LinuxToWindows       files written on Linux through the library are read under wine through
                       the library: every record, and the same tree and bytes
  WindowsToLinux       the same the other way
  DifferentialLibrary  random sequences of library operations (writes, reads, removals, store
                       reopenings) on both sides, one run per narrow code page under wine (1252,
                       1251, 1253, 932) with identifiers of that script; the same result for every
                       operation, the same final files, and each side reads the other's final
                       files through the library and through its structured storage
  DifferentialStorage  random sequences at the structured-storage level (storages, streams,
                       removals, listings, reopenings), with UTF-16 names of every script
  Identifiers          one table of identifiers at the edge of what an entry name may be ("@x",
                       "a/b", "a!b", names that fold together, 31 and 32 units) through the
                       library on both sides: the same results and files; and a file ole32
                       itself wrote with such names, on which both sides run the same operations

Wine's ole32 departs from Windows in ways that are no truth to test against: it folds letter case
for ASCII only (and orders names accordingly) and takes names holding / \\ : or ! and the empty
name. The sequences keep clear of them: no such names, and in each sequence no two names that
Windows' case folding would match or order otherwise than ASCII folding does (so a non-ASCII name
comes in one letter case per sequence, the other case in other sequences).
"""
import argparse
import concurrent.futures
import os
import random
import shutil
import subprocess
import sys

# The narrow code pages under wine, the locale that selects each, and the identifiers of its
# script. ASCII identifiers go with every one.
CODE_PAGES = {
    1252: ("en_US.UTF-8", ["jos\u00e9", "M\u00fcller", "\u00e9t\u00e9", "\u00c9T\u00c9", "stra\u00dfe",
                           "\u00f1and\u00fa", "\u00ff", "\u0178", "\u20acuro", "\u00e6\u00f8\u00e5",
                           "\u00c6\u00d8\u00c5", "\u00e9" * 31, "\u00e9" * 32, "\u00c0" * 30 + "x"]),
    1251: ("ru_RU.UTF-8", ["\u0436\u0443\u043a", "\u0416\u0423\u041a", "\u0438\u0432\u0430\u043d",
                           "\u0418\u0412\u0410\u041d", "\u0451\u043b\u043a\u0430", "\u0401\u041b\u041a\u0410",
                           "\u0436" * 31, "\u0436" * 32, "\u041c\u043e\u0441\u043a\u0432\u0430"]),
    1253: ("el_GR.UTF-8", ["\u03b1\u03b2\u03b3", "\u0391\u0392\u0393", "\u03c3\u03bf\u03c6\u03af\u03b1",
                           "\u03a3\u039f\u03a6\u0399\u0391", "\u03c9" * 31, "\u03c9" * 32,
                           "\u03bb\u03cc\u03b3\u03bf\u03c2"]),
    932: ("ja_JP.UTF-8", ["\u65e5\u672c", "\u6f22\u5b57", "\u8868", "\u8868\u793a", "\u4e2d\u6587",
                          "\u65e5" * 31, "\u65e5" * 32, "\u30c6\u30b9\u30c8", "\uff21\uff22"]),
}
ASCII = ["alice", "Alice", "ALICE", "bob", "BOB", "carol", "x" * 31, "X" * 31, "y" * 32, "q",
         "12345", "a.b-c_d", "Zed", "zED"]
DOMAINS = ["", "", "", "@example.org", "@Other", "@", "@a@b"]
LENGTHS = [0, 1, 7, 100, 4095, 4096, 4097, 5000, 70000]
CAPACITIES = [0, 1, 8, 99, 100, 101, 4096, 5000, 70000, 200000]
RECORDS = ["version", "vcard", "photo"]
KINDS = ["user", "qun"]


# ---- names ------------------------------------------------------------------------------------

def units(text):
    data = text.encode("utf-16-le")
    return [int.from_bytes(data[i:i + 2], "little") for i in range(0, len(data), 2)]


def simple_upper(unit):
    up = chr(unit).upper() if unit < 0xD800 or unit > 0xDFFF else chr(unit)
    return ord(up) if len(up) == 1 else unit


def order_key(text, fold):
    u = units(text)
    return (len(u), tuple(fold(x) for x in u))


def ascii_upper(unit):
    return unit - 0x20 if 0x61 <= unit <= 0x7A else unit


def sign(a, b):
    return (a > b) - (a < b)


def agrees(a, b):
    """True when Windows' order of a and b (simple upper-casing) is also wine's (ASCII only)."""
    return sign(order_key(a, simple_upper), order_key(b, simple_upper)) == \
        sign(order_key(a, ascii_upper), order_key(b, ascii_upper))


def pick_names(rng, candidates):
    """The candidates, shuffled, less each one whose order against an earlier one wine's ole32
    would get wrong."""
    pool = list(candidates)
    rng.shuffle(pool)
    chosen = []
    for name in pool:
        if all(agrees(name, other) for other in chosen):
            chosen.append(name)
    return chosen


def hexname(text):
    return text.encode("utf-8").hex() or "-"


# ---- the two sides ----------------------------------------------------------------------------

class Sides:
    def __init__(self, linux, windows, work):
        self.linux = linux
        self.windows = windows
        self.work = work
        self.wine = shutil.which("wine")
        if not self.wine:
            sys.exit("interop: wine is not installed")
        if not os.path.exists(windows):
            sys.exit("interop: no Windows build at " + windows + " (build the windows-ole32 preset)")
        self.env = dict(os.environ)
        self.env.setdefault("WINEDEBUG", "-all")
        self.env.setdefault("WINEPREFIX", os.path.join(os.path.dirname(os.path.dirname(
            os.path.dirname(windows))), "wineprefix"))

    @staticmethod
    def winpath(path):
        return "Z:" + os.path.abspath(path).replace("/", "\\")

    def run_linux(self, *args):
        out = subprocess.run([self.linux, *args], capture_output=True, check=False, timeout=300)
        return out.returncode, out.stdout.decode("utf-8", "replace").splitlines()

    def run_windows(self, *args, locale=None):
        env = dict(self.env)
        if locale:
            env["LC_ALL"] = locale
        converted = [a if not a.startswith("/") else self.winpath(a) for a in args]
        out = subprocess.run([self.wine, self.windows, *converted], capture_output=True,
                             check=False, env=env, timeout=300)
        lines = [line.rstrip("\r") for line in out.stdout.decode("utf-8", "replace").splitlines()]
        return out.returncode, lines

    def fresh(self, name):
        path = os.path.join(self.work, name)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(os.path.join(path, "data"))
        return path


def split_dumps(lines):
    """Result lines, and the dumps after them by file name ("== name" lines)."""
    results, dumps, current = [], {}, None
    for line in lines:
        if line.startswith("== "):
            current = os.path.basename(line[3:].replace("\\", "/"))
            dumps[current] = []
        elif current is None:
            results.append(line)
        else:
            dumps[current].append(line)
    return results, dumps


def readable(line):
    """A dump line with its names decoded, for messages."""
    path, _, rest = line.partition(" ")
    names = []
    for part in path.split("/"):
        try:
            names.append(bytes.fromhex(part).decode("utf-16-be") if part != "-" else "")
        except ValueError:
            names.append(part)
    return "/".join(names) + " " + rest


class Failure(Exception):
    pass


def expect_same(what, a_name, a, b_name, b):
    if a == b:
        return
    diff = [f"{what}: {a_name} and {b_name} differ"]
    for name in sorted(set(a) | set(b)) if isinstance(a, dict) else [None]:
        la = a.get(name, ["<missing>"]) if name else a
        lb = b.get(name, ["<missing>"]) if name else b
        if la == lb:
            continue
        for i in range(max(len(la), len(lb))):
            x = la[i] if i < len(la) else "<none>"
            y = lb[i] if i < len(lb) else "<none>"
            if x != y:
                diff.append(f"  {name or ''} line {i + 1}: {a_name}: {readable(x)}")
                diff.append(f"  {name or ''} line {i + 1}: {b_name}: {readable(y)}")
                break
    raise Failure("\n".join(diff))


# ---- fixture cases ----------------------------------------------------------------------------

def files_of(path):
    return [os.path.join(path, "data", "user.dat"), os.path.join(path, "data", "qun.dat")]


def fixture_case(sides, writer):
    path = sides.fresh("fixture-" + writer)
    write, read = (sides.run_linux, sides.run_windows) if writer == "linux" else \
        (sides.run_windows, sides.run_linux)
    other = "windows" if writer == "linux" else "linux"
    rc, out = write("write-fixture", path)
    if rc != 0:
        raise Failure(f"{writer} could not write the fixture: {out}")
    rc_w, dump_writer = write("dump", *files_of(path))
    rc_r, dump_reader = read("dump", *files_of(path))
    expect_same("the tree", writer, split_dumps(dump_writer)[1], other, split_dumps(dump_reader)[1])
    rc, out = read("check-fixture", path)
    print(f"{other} reads {writer}'s files: {' '.join(out[-1:])}")
    if rc != 0:
        raise Failure(f"{other} reads {writer}'s fixture differently:\n  " + "\n  ".join(out))
    entries = sum(1 for lines in split_dumps(dump_writer)[1].values() for line in lines
                  if line.endswith(" S") and "/" not in line.split(" ")[0])
    print(f"same tree on both sides: {len(split_dumps(dump_writer)[1])} files, {entries} entries")


# ---- differential: library --------------------------------------------------------------------

def library_sequence(rng, script_names, count):
    """count operations on both stores, and the identifiers they use."""
    names = pick_names(rng, ASCII + script_names)
    ids = [n + rng.choice(DOMAINS) for n in names] + names
    ops = ["lib-open user", "lib-open qun"]
    while len(ops) < count:
        kind = rng.choice(KINDS)
        ident = hexname(rng.choice(ids))
        roll = rng.random()
        if roll < 0.40:
            record = rng.choice(RECORDS)
            ops.append(f"lib-write {kind} {record} {ident} {rng.choice(LENGTHS)} {rng.randrange(1 << 16)}")
        elif roll < 0.80:
            ops.append(f"lib-read {kind} {rng.choice(RECORDS)} {ident} {rng.choice(CAPACITIES)}")
        elif roll < 0.93:
            ops.append(f"lib-remove {kind} {ident}")
        else:
            ops += [f"lib-close {kind}", f"lib-open {kind}"]
    return ops, ids


def reads_of(ids):
    ops = ["lib-open user", "lib-open qun"]
    for kind in KINDS:
        for ident in ids:
            for record in RECORDS:
                ops.append(f"lib-read {kind} {record} {hexname(ident)} 200000")
    return ops


def run_pair(sides, name, ops, locale):
    """Runs ops on both sides in fresh directories; compares every result and the final files."""
    lpath, wpath = sides.fresh(name + "-linux"), sides.fresh(name + "-windows")
    ops_file = os.path.join(sides.work, name + ".ops")
    with open(ops_file, "w", encoding="ascii") as f:
        f.write("\n".join(ops) + "\n")
    rc_l, out_l = sides.run_linux("apply", ops_file, lpath)
    rc_w, out_w = sides.run_windows("apply", ops_file, wpath, locale=locale)
    if rc_l != 0 or rc_w != 0:
        raise Failure(f"{name}: apply failed (linux {rc_l}, windows {rc_w})")
    res_l, dump_l = split_dumps(out_l)
    res_w, dump_w = split_dumps(out_w)
    real = [op for op in ops if op.strip() and not op.startswith("#")]
    if len(res_l) != len(real) or len(res_w) != len(real):
        raise Failure(f"{name}: {len(real)} operations, {len(res_l)} results on linux, "
                      f"{len(res_w)} on windows")
    for i, (op, a, b) in enumerate(zip(real, res_l, res_w)):
        if a != b:
            raise Failure(f"{name}: operation {i + 1} ({describe(op)}) gives {a!r} on linux, "
                          f"{b!r} under wine")
    expect_same(name + ": the final files", "linux", dump_l, "windows", dump_w)
    succeeded = sum(1 for r in res_l if r == "0" or r.startswith("0 ") or r.startswith("ok"))
    return lpath, wpath, dump_l, (len(real), succeeded)


def cross_open(sides, name, lpath, wpath, dump, locale):
    """Each side dumps the other's final files; both must be the files as their writer saw them."""
    files = [f for f in ["data/user.dat", "data/qun.dat", "stg.dat"] if f.split("/")[-1] in dump]
    _, theirs_by_linux = sides.run_linux("dump", *[os.path.join(wpath, f) for f in files])
    _, theirs_by_windows = sides.run_windows("dump", *[os.path.join(lpath, f) for f in files],
                                             locale=locale)
    expect_same(name + ": windows's files", "as written", dump, "as linux opens them",
                split_dumps(theirs_by_linux)[1])
    expect_same(name + ": linux's files", "as written", dump, "as windows opens them",
                split_dumps(theirs_by_windows)[1])


def cross_read(sides, name, lpath, wpath, ids, locale):
    """Every record of every identifier, read through the library by each side from both sides'
    final files: four times the same results."""
    ops = reads_of(ids)
    results = {}
    for reader in ("linux", "windows"):
        for owner, path in (("linux", lpath), ("windows", wpath)):
            copy = os.path.join(sides.work, f"{name}-{reader}-reads-{owner}")
            shutil.rmtree(copy, ignore_errors=True)
            shutil.copytree(path, copy)
            ops_file = os.path.join(sides.work, name + ".reads")
            with open(ops_file, "w", encoding="ascii") as f:
                f.write("\n".join(ops) + "\n")
            if reader == "linux":
                _, out = sides.run_linux("apply", ops_file, copy)
            else:
                _, out = sides.run_windows("apply", ops_file, copy, locale=locale)
            results[(reader, owner)] = split_dumps(out)[0]
    base = results[("linux", "linux")]
    for key, value in results.items():
        expect_same(name + ": reads", "linux reading linux's files", base,
                    f"{key[0]} reading {key[1]}'s files", value)
    return len(ops) * 4


def describe(op):
    """An operation with its names decoded, for messages."""
    out = []
    for w in op.split():
        parts = w.split("/")
        try:
            if all(p == "-" or (len(p) % 2 == 0 and not p.isdigit() and
                                all(c in "0123456789abcdef" for c in p)) for p in parts):
                out.append(repr("/".join(bytes.fromhex(p).decode("utf-8") if p != "-" else ""
                                         for p in parts)))
                continue
        except (ValueError, UnicodeDecodeError):
            pass
        out.append(w)
    return " ".join(out)


def differential_library(sides, sequences, count, seed):
    jobs = []
    for cp, (locale, names) in CODE_PAGES.items():
        for s in range(sequences):
            jobs.append((cp, locale, names, s))

    def one(job):
        cp, locale, names, s = job
        rng = random.Random(f"{seed}-{cp}-{s}")
        ops, ids = library_sequence(rng, names, count)
        name = f"lib-{cp}-{s}"
        lpath, wpath, dump, n = run_pair(sides, name, ops, locale)
        cross_open(sides, name, lpath, wpath, dump, locale)
        reads = cross_read(sides, name, lpath, wpath, ids, locale)
        entries = sum(1 for f in ("user.dat", "qun.dat") for line in dump.get(f, [])
                      if line.endswith(" S") and "/" not in line.split(" ")[0])
        return cp, n, reads, entries

    return run_jobs(jobs, one, "library")


# ---- identifiers ------------------------------------------------------------------------------

# Identifiers at the edge of what an entry name may be, each written, read and removed through
# the library on both sides: both must store the same ones and refuse the same ones.
IDENTIFIERS = ["@x", "@", "", "a/b", "a\\b", "a:b", "a!b", "a!b@c", "ok@a/b", "x" * 31, "x" * 32,
               "\u00e9" * 31, "\u00e9" * 32, "\u00e9" * 30 + "@" + "x" * 5, " ", "a b", "\u00e9",
               "\u00c9", "\u00e9t\u00e9", "\u00c9T\u00c9", "\u00ff", "\u0178"]


E_LOWER, E_UPPER = "\u00e9", "\u00c9"


def identifier_ops():
    ops = ["lib-open user"]
    for i, ident in enumerate(IDENTIFIERS):
        h = hexname(ident)
        ops += [f"lib-write user version {h} 3 {i}", f"lib-read user version {h} 100",
                f"lib-remove user {h}", f"lib-read user version {h} 100"]
    # Names that fold together are one entry on both sides, whichever spelling wrote it.
    for a, b in [("\u00e9", "\u00c9"), ("\u00ff", "\u0178"), ("\u00e9t\u00e9", "\u00c9t\u00c9")]:
        ops += [f"lib-write user version {hexname(a)} 4 1", f"lib-write user photo {hexname(b)} 7 2",
                f"lib-read user version {hexname(b)} 100", f"lib-read user photo {hexname(a)} 100"]
    ops += [f"lib-remove user {hexname(E_UPPER)}", f"lib-read user photo {hexname(E_LOWER)} 100",
            f"lib-write user vcard {hexname('bob')} 0 3"]
    return ops


def identifiers(sides):
    """One table of identifiers on both sides: the same result for every operation, the same
    files."""
    lpath, wpath, dump, n = run_pair(sides, "ids", identifier_ops(), "en_US.UTF-8")
    cross_open(sides, "ids", lpath, wpath, dump, "en_US.UTF-8")
    print(f"identifiers: {len(IDENTIFIERS)} identifiers, {n[0]} operations ({n[1]} succeeded), "
          "the same on both sides")


# Entries that an earlier Windows build let in through ole32 (which takes names the format
# refuses and folds letter case for ASCII only): the empty name, "a/b", and names that fold
# together for the format.
FOREIGN = ["", "a/b", "a!b", "\u00e9", "\u00c9", "\u00e9\u00e9", "\u00c9\u00c9", "bob"]


def foreign_file(sides):
    """A user.dat written by ole32 itself with those entries; then both sides run the same
    library operations on copies of it: readable entries read as themselves, ambiguous names are
    refused, and unrelated entries are written and removed."""
    made = sides.fresh("foreign-made")
    ops_file = os.path.join(sides.work, "foreign-made.ops")
    ops = []
    for i, name in enumerate(FOREIGN):
        ops += [f"stg-mkdir {hexname(name)}", f"stg-put {hexname(name)}/{hexname('version')} {i + 1} {i}"]
    with open(ops_file, "w", encoding="ascii") as f:
        f.write("\n".join(ops) + "\n")
    rc, out = sides.run_windows("apply", ops_file, made)
    if rc != 0 or any(line not in ("ok",) for line in split_dumps(out)[0]):
        raise Failure(f"ole32 did not make the foreign file: {split_dumps(out)[0]}")
    lib = ["lib-open user"]
    for name in FOREIGN + ["\u00e9\u00c9", "@x"]:
        lib.append(f"lib-read user version {hexname(name)} 100")
    lib += [f"lib-write user version {hexname('bob')} 9 9", f"lib-write user photo {hexname('carl')} 5000 1",
            f"lib-write user version {hexname(E_LOWER)} 2 7", f"lib-write user version {hexname(E_LOWER + E_UPPER)} 2 7",
            f"lib-write user version {hexname('a/b')} 2 7", f"lib-remove user {hexname(E_UPPER * 2)}",
            f"lib-remove user {hexname('a!b')}", f"lib-remove user {hexname(E_LOWER + E_UPPER)}",
            "lib-close user", "lib-open user"]
    for name in FOREIGN + ["carl"]:
        lib.append(f"lib-read user version {hexname(name)} 100")
    lib.append(f"lib-read user photo {hexname('carl')} 10000")
    results = {}
    for side, run in (("linux", sides.run_linux), ("windows", sides.run_windows)):
        path = sides.fresh("foreign-" + side)
        shutil.copy(os.path.join(made, "stg.dat"), os.path.join(path, "data", "user.dat"))
        lib_file = os.path.join(sides.work, "foreign-" + side + ".ops")
        with open(lib_file, "w", encoding="ascii") as f:
            f.write("\n".join(lib) + "\n")
        rc, out = run("apply", lib_file, path)
        if rc != 0:
            raise Failure(f"foreign file: apply failed on {side}")
        results[side] = split_dumps(out)[0]
    for i, (op, a, b) in enumerate(zip(lib, results["linux"], results["windows"])):
        if a != b:
            raise Failure(f"foreign file: operation {i + 1} ({describe(op)}) gives {a!r} on linux, "
                          f"{b!r} under wine")
    linux = dict(zip(lib, results["linux"]))
    for op in (lib[FOREIGN.index("bob") + 1], "lib-write user version 626f62 9 9",
               f"lib-write user photo {hexname('carl')} 5000 1"):
        if not linux[op].startswith("0"):
            raise Failure(f"foreign file: {describe(op)} gives {linux[op]!r} on linux")
    print(f"foreign file: {len(lib)} operations on a file ole32 wrote, the same on both sides")


# ---- differential: structured storage ---------------------------------------------------------

STORAGE_NAMES = (ASCII + [n for _, names in CODE_PAGES.values() for n in names] +
                 ["with@at", "@lead", "trail@", "a b", "\U0001f600" * 15, "\U0001f600" * 16,
                  "\u00e9" * 30 + "\u00c9"])


def storage_sequence(rng, count):
    names = pick_names(rng, STORAGE_NAMES)[:18]
    top = names[:8]
    ops = []
    while len(ops) < count:
        depth = rng.choice([1, 1, 2, 2, 2, 3, 3])
        path = "/".join(hexname(rng.choice(top if d == 0 else names)) for d in range(depth))
        roll = rng.random()
        if roll < 0.25:
            ops.append(f"stg-mkdir {path}")
        elif roll < 0.50:
            ops.append(f"stg-put {path} {rng.choice(LENGTHS)} {rng.randrange(1 << 16)}")
        elif roll < 0.67:
            ops.append(f"stg-get {path}")
        elif roll < 0.73:
            ops.append(f"stg-opendir {path}")
        elif roll < 0.80:
            ops.append(f"stg-rm {path}")
        elif roll < 0.95:
            ops.append(f"stg-ls {path}")
        else:
            ops.append("stg-reopen")
    return ops


def differential_storage(sides, sequences, count, seed):
    def one(s):
        rng = random.Random(f"{seed}-stg-{s}")
        ops = storage_sequence(rng, count)
        # The first operation creates the file; a reopening before it has nothing to open.
        ops.insert(0, "stg-ls " + hexname("none"))
        name = f"stg-{s}"
        lpath, wpath, dump, n = run_pair(sides, name, ops, None)
        cross_open(sides, name, lpath, wpath, dump, None)
        elements = len(dump.get("stg.dat", []))
        return "storage", n, 0, elements

    return run_jobs(list(range(sequences)), one, "storage")


def run_jobs(jobs, fn, label):
    failures = []
    totals = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        futures = {pool.submit(fn, job): job for job in jobs}
        for future in concurrent.futures.as_completed(futures):
            try:
                key, n, reads, elements = future.result()
            except Failure as e:
                failures.append(str(e))
                continue
            t = totals.setdefault(key, [0, 0, 0, 0, 0])
            t[0] += 1
            t[1] += n[0]
            t[2] += n[1]
            t[3] += reads
            t[4] += elements
    for key, (seqs, n, succeeded, reads, elements) in sorted(totals.items(), key=str):
        where = f"code page {key}" if label == "library" else "structured storage"
        extra = f", {reads} cross reads" if reads else ""
        print(f"{label} {where}: {seqs} sequences, {n} operations ({succeeded} succeeded){extra}, "
              f"{elements} {'entries' if label == 'library' else 'elements'} in the final files")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--linux", required=True, help="the Linux persist_interop")
    parser.add_argument("--windows", required=True, help="the Windows persist_interop.exe")
    parser.add_argument("--work", required=True, help="a directory for the files")
    parser.add_argument("--seed", default=os.environ.get("PERSIST_INTEROP_SEED", "4"))
    parser.add_argument("--sequences", type=int, default=int(os.environ.get("PERSIST_INTEROP_SEQUENCES", "4")))
    parser.add_argument("--operations", type=int, default=int(os.environ.get("PERSIST_INTEROP_OPERATIONS", "500")))
    parser.add_argument("case", choices=["LinuxToWindows", "WindowsToLinux", "DifferentialLibrary",
                                         "DifferentialStorage", "Identifiers"])
    args = parser.parse_args()
    work = os.path.join(args.work, args.case)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    sides = Sides(args.linux, args.windows, work)
    failures = []
    try:
        if args.case == "LinuxToWindows":
            fixture_case(sides, "linux")
        elif args.case == "WindowsToLinux":
            fixture_case(sides, "windows")
        elif args.case == "Identifiers":
            identifiers(sides)
            foreign_file(sides)
        elif args.case == "DifferentialLibrary":
            failures = differential_library(sides, args.sequences, args.operations, args.seed)
        else:
            failures = differential_storage(sides, args.sequences * 2, args.operations, args.seed)
    except Failure as e:
        failures = [str(e)]
    for f in failures:
        print("FAILED: " + f)
    if not failures:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{args.case}: {'failed' if failures else 'passed'} (seed {args.seed})")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
