#!/usr/bin/env python3
"""Lists the engine's I/O-error handling lines that no test reached, from a gcovr JSON report.

    python3 scripts/uncovered_io_branches.py build/coverage/report/coverage.json

An I/O-error line is a line of cfb/src (the POSIX and in-memory Envs excluded) that calls a file
or the Env (file_->, file->, env->Open) through Check(...) or tests the result with .ok(), or a
catch block. It is reported when its count is 0 or when one of its branches was never taken.
"""
import json
import re
import sys

IO = re.compile(r"(file_?->(ReadAt|WriteAt|Sync|Size|Truncate)|env_?->Open|Env::|catch \()")
report = json.load(open(sys.argv[1]))
missed = []
total = 0
for f in report["files"]:
    name = f["file"]
    if not name.startswith("cfb/src/") or "env_posix" in name or "mem_env" in name:
        continue
    source = open(name, encoding="utf-8").read().split("\n")
    for line in f["lines"]:
        text = source[line["line_number"] - 1].strip()
        if not IO.search(text):
            continue
        total += 1
        branches = line.get("branches", [])
        untaken = [b for b in branches if b.get("count", 0) == 0]
        if line["count"] == 0 or untaken:
            why = "never run" if line["count"] == 0 else "%d of %d branches never taken" % (len(untaken), len(branches))
            missed.append("%s:%d: %s  [%s]" % (name, line["line_number"], text, why))
print("I/O-error lines of the engine: %d, not fully reached: %d" % (total, len(missed)))
for m in missed:
    print("  " + m)
