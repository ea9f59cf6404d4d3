#!/usr/bin/env python3
"""Names the tests of a ctest run that needed more than one try (ctest --repeat until-pass).

    retried_tests.py BUILD_DIR [BUILD_DIR ...]

Reads each build directory's Testing/Temporary/LastTest.log, where ctest logs every try of a
test as a "N/M Testing: NAME" block ending in its time and "Test Passed." or "Test Failed.".
Prints one line per retried test with the outcome and time of each try, or that none was. The exit code is 0 either way: the run's verdict is ctest's.
"""
import os
import re
import sys


def tries(log_text):
    """{test name: [(outcome, seconds), ...]} in the order of the log."""
    found = {}
    for block in re.split(r"^\d+/\d+ Testing: ", log_text, flags=re.M)[1:]:
        name = block.split("\n", 1)[0].strip()
        seconds = re.search(r"^Test time = +([0-9.]+) sec", block, re.M)
        outcome = re.search(r"^Test (Passed|Failed)\.", block, re.M)
        found.setdefault(name, []).append(
            (outcome.group(1).lower() if outcome else "did not finish",
             seconds.group(1) if seconds else "?"))
    return found


def main():
    retried = 0
    for build in sys.argv[1:]:
        log = os.path.join(build, "Testing", "Temporary", "LastTest.log")
        if not os.path.exists(log):
            continue
        with open(log, encoding="utf-8", errors="replace") as f:
            found = tries(f.read())
        for name, runs in found.items():
            if len(runs) > 1:
                shown = ", then ".join(f"{outcome} in {seconds} s" for outcome, seconds in runs)
                print(f"RETRIED {os.path.basename(build.rstrip('/'))}: {name}: {shown}")
                retried += 1
    if retried == 0 and len(sys.argv) > 1:
        print("no test needed a second try")
    return 0


if __name__ == "__main__":
    sys.exit(main())
