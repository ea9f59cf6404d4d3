#!/usr/bin/python3
"""Turns the benchmark JSON of scripts/bench.sh into a Markdown report and a plot.

Usage: report.py RESULTS_DIR   (reads engine.json, library.json, sqlite.json, ole32.json,
memory.txt and tool.txt there, whichever exist; writes latest.md there and, with Debian's python3-matplotlib,
latest.png; prints the key ratios)
"""
import json
import os
import re
import sys

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
import plot  # noqa: E402

SIZES = [100, 10000, 100000]
TO_US = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}


PHOTO_MIB = [64, 256, 1000]


def load(path):
    """{name: run} for the medians (or the single runs) of a Google Benchmark JSON file."""
    if not os.path.exists(path) or os.path.getsize(path) == 0:
        return {}, {}  # an empty file: a filter that matched none of the suite's benchmarks
    with open(path) as f:
        data = json.load(f)
    runs = {}
    for b in data.get("benchmarks", []):
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = re.sub(r"/(real_time|iterations:\d+|min_time:[\d.]+)", "", b.get("run_name", b["name"]))
        b["us"] = b.get("real_time", 0.0) * TO_US.get(b.get("time_unit", "ns"), 1e-3)
        runs[name] = b
    return runs, data.get("context", {})


def fmt_us(us):
    if us is None:
        return "–"
    if us >= 10000:
        return f"{us / 1000:.1f} ms"
    if us >= 1000:
        return f"{us / 1000:.2f} ms"
    if us >= 100:
        return f"{us:.0f} µs"
    if us >= 10:
        return f"{us:.1f} µs"
    return f"{us:.2f} µs"


def fmt_ratio(r):
    if r is None:
        return "–"
    return f"{r:,.0f}×" if r >= 100 else f"{r:.1f}×"


def get(runs, name):
    b = runs.get(name)
    if b is None or b.get("error_occurred"):
        return None
    return b["us"]


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def verdict(ok):
    return "–" if ok is None else ("yes" if ok else "**no**")


def scaling_table(runs, rows, prefix, with_empty=False):
    head = "| operation | " + ("empty | " if with_empty else "") + \
        " | ".join(f"{n:,}" for n in SIZES) + " | 100,000 / 100 |"
    out = [head, "|" + "---|" * (head.count("|") - 1)]
    for row in rows:
        cells = []
        if with_empty:
            cells.append(fmt_us(get(runs, f"{prefix}{row}/0")) if row.startswith("open") else "")
        times = [get(runs, f"{prefix}{row}/{n}") for n in SIZES]
        if all(t is None for t in times) and not (with_empty and get(runs, f"{prefix}{row}/0")):
            continue
        cells += [fmt_us(t) for t in times]
        cells.append(fmt_ratio(ratio(times[2], times[0])))
        out.append(f"| {row} | " + " | ".join(cells) + " |")
    return out


def row(target, figure, ok):
    """A target's line; a figure that was not measured says so."""
    return f"| {target} | {figure if figure is not None else 'not measured'} | {verdict(ok)} |"


def commit_cost_targets(engine, library, sqlite, fastest):
    """What a commit pushes to the disk and what the host pattern costs against its floors."""
    md = []
    for n, pages, calls in [(10000, 5, 9), (100000, 6, 12)]:
        b = engine.get(f"engine/host_write/mem/{n}") or {}
        p, w = b.get("pages"), b.get("writes")
        md.append(row(f"host-pattern vcard write at {n:,}: at most {pages} distinct 4 KiB pages per sync "
                      f"(MemEnv count)", None if p is None else f"{p:.1f}", None if p is None else p <= pages))
        md.append(row(f"host-pattern vcard write at {n:,}: at most {calls} write calls (MemEnv count)",
                      None if w is None else f"{w:.1f}", None if w is None else w <= calls))
    for n in [10000, 100000]:
        floor = get(engine, f"engine/floor_sync/posix/{n}")
        r = ratio(get(library, f"lib/host_write_vcard/{n}"), floor)
        md.append(row(f"host write vcard at {n:,} within 1.5× the disk's floor for a power-safe commit "
                      f"({fmt_us(floor)}: the fewest pages, one fdatasync)",
                      None if r is None else fmt_ratio(r), None if r is None else r <= 1.5))
        floor = get(engine, f"engine/floor_read/posix/{n}")
        r = ratio(get(library, f"lib/host_read_vcard/{n}"), floor)
        md.append(row(f"host read vcard at {n:,} within 2× the floor for a read ({fmt_us(floor)}: open, lock, "
                      f"header, the record's bytes, close)", None if r is None else fmt_ratio(r),
                      None if r is None else r <= 2))
        best = fastest.get(("read", n))
        r = ratio(best[1], get(library, f"lib/host_read_vcard/{n}")) if best else None
        md.append(row(f"host read vcard at {n:,}: at least 4× faster than SQLite's fastest journal mode"
                      + (f" ({best[0]})" if best else ""), None if r is None else fmt_ratio(r),
                      None if r is None else r >= 4))
    theirs = get(sqlite, "sqlite/delete_host_write_vcard_durable/10000")
    ours = get(engine, "engine/host_write_durable/posix/10000")
    r = ratio(theirs, ours)
    md.append(row("durable mode (two syncs), host-pattern write at 10,000: at least 3× faster than SQLite "
                  "DELETE + synchronous=FULL", None if r is None else fmt_ratio(r), None if r is None else r >= 3))
    # host_write_cold changes the file's identity before each open: no kept verdict matches, so the
    # first change claims every chain in full.
    full = get(engine, "engine/host_write_cold/posix/100000")
    md.append(row("cold first write at 100,000 with no evidence of a sound claim (a full claim) at most "
                  "17.5 ms (4× faster than the 70 ms measured before)", None if full is None else fmt_us(full),
                  None if full is None else full <= 17500))
    for op, most in [("read", 2), ("write", 4)]:
        t = get(engine, f"engine/host_{op}_newprocess/posix/100000")
        md.append(row(f"first {op} of a new process at 100,000, on a file nobody else wrote, at most {most} ms",
                      None if t is None else fmt_us(t), None if t is None else t <= most * 1000))
    return md


def large_record_targets(engine):
    """A large photo: time against a plain file, memory, file size, bytes written."""
    md = []
    for mib in PHOTO_MIB:
        r = ratio(get(engine, f"engine/photo_rewrite/posix/{mib}MiB"), get(engine, f"plain/write/posix/{mib}MiB"))
        md.append(row(f"rewriting a {mib} MiB photo within 1.3× writing it to a plain file with one fdatasync",
                      None if r is None else fmt_ratio(r), None if r is None else r <= 1.3))
        r = ratio(get(engine, f"engine/photo_read/posix/{mib}MiB"), get(engine, f"plain/read/posix/{mib}MiB"))
        md.append(row(f"reading a {mib} MiB photo within 1.2× reading a plain file",
                      None if r is None else fmt_ratio(r), None if r is None else r <= 1.2))
        m = (engine.get(f"engine/photo_read/posix/{mib}MiB") or {}).get("peak_mib")
        md.append(row(f"memory the library adds while reading a {mib} MiB photo at most 64 MiB",
                      None if m is None else f"{m:.1f} MiB", None if m is None else m <= 64))
        b = engine.get(f"engine/photo_rewrite/posix/{mib}MiB") or {}
        m = b.get("peak_mib")
        md.append(row(f"memory the library adds while rewriting a {mib} MiB photo at most 64 MiB",
                      None if m is None else f"{m:.1f} MiB", None if m is None else m <= 64))
        f = b.get("file_over_photo")
        md.append(row(f"file after repeated rewrites of a {mib} MiB photo at most 2.1× the photo",
                      None if f is None else f"{f:.2f}×", None if f is None else f <= 2.1))
        w = b.get("written_over_photo")
        md.append(row(f"bytes a rewrite of a {mib} MiB photo writes at most 1.1× the photo",
                      None if w is None else f"{w:.2f}×", None if w is None else w <= 1.1))
    return md


def main():
    results = sys.argv[1] if len(sys.argv) > 1 else "bench/results"
    engine, ectx = load(os.path.join(results, "engine.json"))
    library, lctx = load(os.path.join(results, "library.json"))
    sqlite, _ = load(os.path.join(results, "sqlite.json"))
    ole32, octx = load(os.path.join(results, "ole32.json"))
    ctx = ectx or lctx
    memory = {}
    mem_path = os.path.join(results, "memory.txt")
    if os.path.exists(mem_path):
        with open(mem_path) as f:
            for line in f:
                k, _, v = line.partition("=")
                if v.strip():
                    memory[k.strip()] = int(v)
    tool = {}
    tool_path = os.path.join(results, "tool.txt")
    if os.path.exists(tool_path):
        with open(tool_path) as f:
            for line in f:
                k, _, v = line.partition("=")
                if v.strip():
                    tool[k.strip()] = float(v)
    rev = os.environ.get("BENCH_REVISION", "")

    md = ["# Benchmark report", ""]
    md.append(f"Run {ctx.get('date', '?')} on {ctx.get('num_cpus', '?')} CPUs "
              f"(load average {', '.join(f'{x:.1f}' for x in ctx.get('load_avg', []))})"
              + (f", source {rev}" if rev else "") + ". Median of "
              + os.environ.get("BENCH_REPETITIONS", "?") + " repetitions, min time "
              + os.environ.get("BENCH_MIN_TIME", "?") + " s each; wall-clock time per operation. "
              "Real files are in the page cache (warm). Every commit syncs once (the library's "
              "mode), twice where the name says durable; `posix_nosync` is the same real files "
              "with syncs that do nothing; `mem` is the engine's in-memory Env. Produced by "
              "`scripts/bench.sh`.")
    md.append("")

    ops = ["open", "open_cold", "lookup", "read", "write", "host_lookup", "host_read", "host_write",
           "host_lookup_cold", "host_read_cold", "host_write_cold"]
    for env in ["posix", "mem"]:
        md.append(f"## Engine, {'real files' if env == 'posix' else 'MemEnv'} ({env})")
        md.append("")
        rows = [f"{op}/{env}" for op in ops]
        table = scaling_table(engine, rows, "engine/", with_empty=True)
        md += [re.sub(rf"/{env} \|", " |", line, count=1) for line in table]
        md.append("")
    md.append("open: open and close only; open_cold: after the file's modification time changed, so "
              "nothing learned by an earlier open applies; lookup / read / write: on an open file, "
              "steady state (write = replace the 2176-byte vcard of a random entry and commit); "
              "host_*: open, one operation, close, with what the engine keeps across opens of an "
              "unchanged file in place; host_*_cold: the same with the file's identity changed "
              "before each open (as after another process's write, or in a new process). MemEnv "
              "files have no identity, so every MemEnv open is cold.")
    md.append("")
    md.append("File reads per operation (MemEnv counters):")
    md.append("")
    head = "| operation | " + " | ".join(f"{n:,}" for n in SIZES) + " |"
    md += [head, "|---|---|---|---|"]
    for op in ops:
        cells = []
        for n in SIZES:
            b = engine.get(f"engine/{op}/mem/{n}")
            cells.append("–" if b is None or "reads" not in b else f"{b['reads']:.1f}")
        if any(c != "–" for c in cells):
            md.append(f"| {op} | " + " | ".join(cells) + " |")
    md.append("")

    md.append("## Engine, other figures")
    md.append("")
    md += ["| benchmark | time | note |", "|---|---|---|"]
    for name, note in [
        ("engine/open_1g/posix/100000", "open a 1 GB file of 100,000 entries (vcard + 8 KiB photo)"),
        ("engine/open_cold_1g/posix/100000", "the same, file identity changed before each open"),
        ("engine/write_durable/posix/10000", "write with Options::durable, real file (fdatasync)"),
        ("engine/write_durable/mem/10000", "write with Options::durable, MemEnv"),
        ("engine/stream_read/posix/65536", "read a 64 KiB stream whole"),
        ("engine/stream_write/posix/65536", "replace a 64 KiB stream, commit"),
        ("engine/stream_read/posix/1048576", "read a 1 MiB stream whole"),
        ("engine/stream_write/posix/1048576", "replace a 1 MiB stream, commit"),
        ("engine/stream_read/mem/65536", "64 KiB read, MemEnv"),
        ("engine/stream_write/mem/65536", "64 KiB replace + commit, MemEnv"),
        ("engine/stream_read/mem/1048576", "1 MiB read, MemEnv"),
        ("engine/stream_write/mem/1048576", "1 MiB replace + commit, MemEnv"),
        ("engine/floor/posix/10000", "floor: open, flock, read header, write 2176 bytes + header, close"),
        ("engine/floor/posix/100000", "floor, in the 100,000-entry file"),
        ("engine/host_write/posix_nosync/100", "host-pattern write, syncs that do nothing"),
        ("engine/host_write/posix_nosync/10000", "the same at 10,000 entries"),
        ("engine/host_write/posix_nosync/100000", "the same at 100,000 entries"),
    ] + [(f"{kind}/posix/{mib}MiB", note) for mib in PHOTO_MIB for kind, note in [
        ("engine/photo_rewrite", f"open, replace a {mib} MiB photo, commit (one sync), close"),
        ("plain/write", f"the same {mib} MiB to a plain file: open, truncate, write, fdatasync, close")]]:
        t = get(engine, name)
        if t is not None:
            extra = ""
            b = engine[name]
            if "durable" in name and "syncs" in b:
                extra = f" ({b['syncs']:.1f} syncs per commit)"
            md.append(f"| {name} | {fmt_us(t)} | {note}{extra} |")
    md.append("")

    lib_ops = ["write_vcard", "read_vcard", "write_version", "read_version",
               "write_photo_1k", "read_photo_1k", "write_photo_64k", "read_photo_64k",
               "write_photo_1m", "read_photo_1m", "remove"]
    for mode, title in [("host", "host pattern: create the store, one call, drop the handle"),
                        ("batch", "one store kept open, one call per operation")]:
        md.append(f"## Library, {title}")
        md.append("")
        md += scaling_table(library, [f"{mode}_{op}" for op in lib_ops], "lib/")
        md.append("")

    modes = ["delete", "truncate", "persist", "wal"]
    fastest = {}  # (op, n) -> (mode, µs): SQLite's fastest journal mode for a host-pattern op
    if sqlite:
        md.append("## SQLite, the same vcard workload")
        md.append("")
        md.append("One table keyed by (identifier, kind) holding blobs; synchronous=OFF, which "
                  "survives the death of the process but not of the machine (a weaker guarantee "
                  "than the store's: see the power-cut section below). "
                  "host: a connection per operation (open, pragmas, one statement, close); batch: "
                  "one connection kept open.")
        md.append("")
        rows = [f"{m}_{mode}_{op}_vcard" for m in modes for mode in ["host", "batch"]
                for op in ["write", "read"]]
        md += scaling_table(sqlite, rows, "sqlite/")
        md.append("")
        for op in ["write", "read"]:
            for n in SIZES:
                best = None
                for m in modes:
                    t = get(sqlite, f"sqlite/{m}_host_{op}_vcard/{n}")
                    if t is not None and (best is None or t < best[1]):
                        best = (m, t)
                if best:
                    fastest[(op, n)] = best
        for m in ["delete", "wal"]:
            t = get(sqlite, f"sqlite/{m}_host_write_vcard_durable/10000")
            if t is not None:
                md.append(f"- {m}, synchronous=FULL, host-pattern write at 10,000: {fmt_us(t)}")
        md.append("")
        md.append("Library against SQLite's fastest journal mode for each host-pattern op "
                  "(SQLite time / library time; above 1 the library is faster):")
        md.append("")
        md += ["| operation | " + " | ".join(f"{n:,}" for n in SIZES) + " |", "|---|---|---|---|"]
        for op in ["write", "read"]:
            cells = []
            for n in SIZES:
                best = fastest.get((op, n))
                r = ratio(best[1], get(library, f"lib/host_{op}_vcard/{n}")) if best else None
                cells.append("–" if r is None else f"{r:.2f}× (vs {best[0]}, {fmt_us(best[1])})")
            md.append(f"| host {op} vcard | " + " | ".join(cells) + " |")
        md.append("")

    power_safe = [("delete_full", "rollback journal (DELETE), synchronous=FULL"),
                  ("wal_normal", "WAL, synchronous=NORMAL")]
    if sqlite and any(get(sqlite, f"sqlite/{m}_host_write_vcard/{n}") for m, _ in power_safe for n in SIZES):
        md.append("## Power cuts: the library's mode against SQLite's power-safe settings")
        md.append("")
        md.append("Host-pattern vcard write (a store or a connection per operation), real files. "
                  "Both sides leave a sound file after a power cut. The library's calls per op "
                  "are counted on the engine's host pattern over MemEnv (`engine/host_write/mem`).")
        md.append("")
        md += ["| entries | library | syncs / op | writes / op | "
               + " | ".join(f"SQLite {label}" for _, label in power_safe)
               + " | faster SQLite / library |", "|---|---|---|---|---|---|---|"]
        for n in SIZES:
            lib = get(library, f"lib/host_write_vcard/{n}")
            calls = engine.get(f"engine/host_write/mem/{n}") or {}
            times = [get(sqlite, f"sqlite/{m}_host_write_vcard/{n}") for m, _ in power_safe]
            known = [t for t in times if t is not None]
            r = ratio(min(known), lib) if known else None
            md.append(f"| {n:,} | {fmt_us(lib)} | "
                      + (f"{calls['syncs']:.2f}" if "syncs" in calls else "–") + " | "
                      + (f"{calls['writes']:.1f}" if "writes" in calls else "–") + " | "
                      + " | ".join(fmt_us(t) for t in times) + f" | {fmt_ratio(r)} |")
        md.append("")

    ole32_ops = ["write_vcard", "read_vcard", "write_version", "read_version",
                 "write_photo_1k", "read_photo_1k", "remove"]
    if ole32:
        md.append("## ole32 under wine, the host pattern")
        md.append("")
        md.append("The Windows build of the library on Windows' own structured storage (ole32), "
                  f"under wine {octx.get('wine_version') or '?'}: `bench/windows_bench.cc` through "
                  "`LocalDataStorageFactory` as library_bench calls it, on copies of the same "
                  "fixture files, made on Linux by our engine. Median of "
                  f"{octx.get('repetitions', '?')} repetitions of a few iterations each, about "
                  f"{octx.get('budget_s', '?')} s per benchmark.")
        md.append("")
        md += scaling_table(ole32, [f"host_{op}" for op in ole32_ops], "ole32/")
        md.append("")
        md.append("The library against ole32 under wine and against SQLite's fastest journal mode "
                  "(their time / the library's: how many times the library's operations per "
                  "second):")
        md.append("")
        head = "| operation | entries | library | SQLite | ole32 | vs ole32 | vs SQLite |"
        md += [head, "|---|---|---|---|---|---|---|"]
        for op in ole32_ops:
            for n in SIZES:
                ours = get(library, f"lib/host_{op}/{n}")
                theirs = get(ole32, f"ole32/host_{op}/{n}")
                kind, _, what = op.partition("_")
                best = fastest.get((kind, n)) if what == "vcard" else None
                if ours is None and theirs is None:
                    continue
                md.append(f"| host {op.replace('_', ' ')} | {n:,} | {fmt_us(ours)} | "
                          f"{fmt_us(best[1]) + f' ({best[0]})' if best else '–'} | "
                          f"{fmt_us(theirs)} | {fmt_ratio(ratio(theirs, ours))} | "
                          f"{fmt_ratio(ratio(best[1], ours) if best else None)} |")
        md.append("")

    drawn = plot.draw(os.path.join(results, plot.FILE_NAME), {
        f"host {kind} vcard": {
            "library (our engine)": {n: get(library, f"lib/host_{kind}_vcard/{n}") for n in SIZES},
            "SQLite (fastest journal mode)": {n: fastest[(kind, n)][1] if (kind, n) in fastest
                                              else None for n in SIZES},
            "ole32 under wine": {n: get(ole32, f"ole32/host_{kind}_vcard/{n}") for n in SIZES},
        } for kind in ["write", "read"]})
    md.append("## Host-pattern vcard writes and reads against entries")
    md.append("")
    if drawn is True:
        md.append(f"![Time per host-pattern vcard write and read against entries in the file, for "
                  f"the library, SQLite and ole32 under wine, log-log]({plot.FILE_NAME})")
    else:
        md.append(f"No plot: {drawn}.")
    md.append("")

    md.append("## Targets")
    md.append("")
    md += ["| target | figure | met |", "|---|---|---|"]
    key = {}
    for env in ["posix", "mem"]:
        r = ratio(get(engine, f"engine/lookup/{env}/100000"), get(engine, f"engine/lookup/{env}/100"))
        key[env] = r
        md.append(f"| engine lookup at 100,000 within 2× lookup at 100 ({env}) | {fmt_ratio(r)} | "
                  f"{verdict(None if r is None else r <= 2)} |")
    worst = None
    for op in lib_ops:
        r = ratio(get(library, f"lib/host_{op}/100000"), get(library, f"lib/host_{op}/100"))
        if r is not None and (worst is None or r > worst[1]):
            worst = (op, r)
    if worst:
        md.append(f"| host-pattern per-op cost at 100,000 at most 1.5× that at 100 (worst op: "
                  f"{worst[0]}) | {fmt_ratio(worst[1])} | {verdict(worst[1] <= 1.5)} |")
    for n in [10000, 100000]:
        floor = get(engine, f"engine/floor/posix/{n}")
        for op in ["write_vcard", "read_vcard"]:
            r = ratio(get(library, f"lib/host_{op}/{n}"), floor)
            md.append(f"| host {op} at {n:,} within 3× the floor ({fmt_us(floor)}) | "
                      f"{fmt_ratio(r)} | {verdict(None if r is None else r <= 3)} |")
    for name in ["open_1g", "open_cold_1g"]:
        base = "open" if name == "open_1g" else "open_cold"
        r = ratio(get(engine, f"engine/{name}/posix/100000"), get(engine, f"engine/{base}/posix/0"))
        md.append(f"| {name.replace('_', ' ')} (1 GB, 100,000 entries) within 2× {base.replace('_', ' ')} "
                  f"of an empty file | {fmt_ratio(r)} | {verdict(None if r is None else r <= 2)} |")
    churn = library.get("lib/churn")
    if churn and "file_over_live_plus_64k" in churn:
        r = churn["file_over_live_plus_64k"]
        md.append(f"| file after 10,000 rewrites of 1,000 vcards at most 1.25 × (live + 64 KiB) | "
                  f"{churn['file_bytes'] / 1e6:.2f} MB, {r:.2f}× | {verdict(r <= 1.25)} |")
    if "rss_kb_100000" in memory and "rss_kb_100" in memory:
        d = (memory["rss_kb_100000"] - memory["rss_kb_100"]) / 1024
        md.append(f"| peak memory at 100,000 at most 16 MiB above that at 100 (host read + write, "
                  f"max RSS {memory['rss_kb_100000'] / 1024:.1f} vs {memory['rss_kb_100'] / 1024:.1f} MiB) "
                  f"| {d:+.1f} MiB | {verdict(d <= 16)} |")
    for n in [10000, 100000]:
        times = [get(sqlite, f"sqlite/{m}_host_write_vcard/{n}") for m, _ in power_safe]
        known = [t for t in times if t is not None]
        if known:
            r = ratio(min(known), get(library, f"lib/host_write_vcard/{n}"))
            md.append(f"| host write vcard at {n:,}: at least 5× SQLite's faster power-safe setting "
                      f"| {fmt_ratio(r)} | {verdict(None if r is None else r >= 5)} |")
    b = engine.get("engine/host_write/mem/10000")
    if b and "syncs" in b:
        md.append(f"| library's mode: at most one data sync per commit (MemEnv count) | "
                  f"{b['syncs']:.2f} | {verdict(b['syncs'] <= 1.0001)} |")
    if "import_100000_s" in tool and "import_1000_s" in tool:
        r = (tool["import_100000_s"] / 100000) / (tool["import_1000_s"] / 1000)
        md.append(f"| persist import: per-entry time at 100,000 entries at most 2× that at 1,000 "
                  f"({tool['import_100000_s']:.1f} s vs {tool['import_1000_s']:.2f} s) | {fmt_ratio(r)} | "
                  f"{verdict(r <= 2)} |")
    # What a commit costs the engine itself: write calls counted by the in-memory file on an open
    # file, reads and cold first operations on real files.
    for n, most in [(10000, 9), (100000, 12)]:
        b = engine.get(f"engine/write/mem/{n}")
        if b and "writes" in b:
            md.append(f"| vcard commit at {n:,}: at most {most} write calls (MemEnv count) | "
                      f"{b['writes']:.1f} | {verdict(b['writes'] <= most)} |")
    for n, most in [(10000, 15), (100000, 18)]:
        t = get(engine, f"engine/host_read/posix/{n}")
        if t is not None:
            md.append(f"| engine host-pattern read at {n:,} at most {most} µs | {fmt_us(t)} | "
                      f"{verdict(t <= most)} |")
    for op, most in [("read", 2), ("write", 4)]:
        t = get(engine, f"engine/host_{op}_cold/posix/100000")
        if t is not None:
            md.append(f"| cold first {op} at 100,000 at most {most} ms | {fmt_us(t)} | "
                      f"{verdict(t <= most * 1000)} |")
    for n, most in [(10000, 55), (100000, 70)]:
        t = get(engine, f"engine/host_write/posix_nosync/{n}")
        if t is not None:
            md.append(f"| host-pattern vcard write without sync at {n:,} at most {most} µs | {fmt_us(t)} | "
                      f"{verdict(t <= most)} |")
    b = engine.get("engine/write_durable/mem/10000")
    if b and "syncs" in b:
        md.append(f"| durable mode: at most two data syncs per commit (MemEnv count) | "
                  f"{b['syncs']:.2f} | {verdict(b['syncs'] <= 2.0001)} |")
    for op in ["write", "read"]:
        best = fastest.get((op, 10000))
        if best:
            r = ratio(best[1], get(library, f"lib/host_{op}_vcard/10000"))
            md.append(f"| host {op} vcard at 10,000: at least 3× SQLite's ops per second (fastest "
                      f"mode, {best[0]}) | {fmt_ratio(r)} | {verdict(None if r is None else r >= 3)} |")
    for op in ["write", "read"]:
        r = ratio(get(ole32, f"ole32/host_{op}_vcard/10000"), get(library, f"lib/host_{op}_vcard/10000"))
        if r is not None:
            md.append(f"| host {op} vcard at 10,000: at least 100× the ops per second of ole32 under "
                      f"wine | {fmt_ratio(r)} | {verdict(r >= 100)} |")
    md += commit_cost_targets(engine, library, sqlite, fastest)
    md += large_record_targets(engine)
    missing = [what for what, runs in [("SQLite (sqlite_bench was not built)", sqlite),
                                       ("ole32 under wine (no mingw-w64 or wine, or the run "
                                        "failed)", ole32)] if not runs]
    if missing:
        md.append("")
        md.append("Not measured: " + "; ".join(missing) + ".")
    md.append("")

    with open(os.path.join(results, "latest.md"), "w") as f:
        f.write("\n".join(md))
    for env in ["posix", "mem"]:
        if key.get(env) is not None:
            print(f"key ratio, engine lookup at 100,000 / lookup at 100 ({env}): {key[env]:.2f} "
                  f"(target: at most 2)")
    for op in ["write", "read"]:
        ours = get(library, f"lib/host_{op}_vcard/10000")
        for what, theirs, target in [
                ("ole32 under wine", get(ole32, f"ole32/host_{op}_vcard/10000"), 100),
                ("SQLite", fastest[(op, 10000)][1] if (op, 10000) in fastest else None, 3)]:
            r = ratio(theirs, ours)
            if r is not None:
                print(f"host {op} vcard at 10,000, library against {what}: {r:,.1f}× its ops per "
                      f"second (target: at least {target}×)")
    if drawn is not True:
        print(f"report: no plot: {drawn}")


if __name__ == "__main__":
    main()
