#!/usr/bin/env python3
"""Lists the engine's I/O-error paths that no test reached, from a gcovr JSON report made without
--exclude-throw-branches.

    python3 scripts/uncovered_io_branches.py build/coverage/report/io.json

An I/O-error path is, in cfb/src (the Envs excluded), a file or Env call wrapped in Check(...)
(reached when its Check threw: the line's last throw branch was taken), a file call tested with
"if (!...ok())" (reached when both outcomes of the test were seen), or a catch block (reached
when it ran).
"""
import json
import re
import sys

CALL = re.compile(r"(file_?->(ReadAt|WriteAt|Sync|Size|Truncate)|env->Open)\(")
report = json.load(open(sys.argv[1]))
missed = []
total = 0
for f in sorted(report["files"], key=lambda f: f["file"]):
    name = f["file"]
    if not name.startswith("cfb/src/") or "env_" in name or "mem_env" in name:
        continue
    source = open(name, encoding="utf-8").read().split("\n")
    for line in f["lines"]:
        text = source[line["line_number"] - 1].strip()
        branches = line.get("branches", [])
        if text.startswith("} catch") or text.startswith("catch"):
            kind, reached = "catch block", line["count"] > 0
        elif CALL.search(text) and "Check(" in text:
            throws = [b for b in branches if b.get("throw")]
            kind, reached = "failed call", bool(throws) and throws[-1]["count"] > 0
        elif CALL.search(text) and "ok()" in text:
            tests = [b for b in branches if not b.get("throw")]
            kind, reached = "failed call", bool(tests) and all(b["count"] > 0 for b in tests)
        else:
            continue
        total += 1
        if not reached:
            missed.append("%s:%d: %s  [%s never reached]" % (name, line["line_number"], text, kind))
print("I/O-error paths of the engine: %d, never reached by a test: %d" % (total, len(missed)))
for m in missed:
    print("  " + m)
