#!/usr/bin/env python3
"""scripts/retried_tests.py on a real ctest run: a test that fails once and then passes under
--repeat until-pass:2 is named with both tries; a test that passed at once is not.

    retried_tests_test.py CMAKE CTEST GENERATOR
"""
import os
import subprocess
import sys
import tempfile

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "retried_tests.py")


def main():
    cmake, ctest, generator = sys.argv[1], sys.argv[2], sys.argv[3]
    with tempfile.TemporaryDirectory() as tmp:
        source, build = os.path.join(tmp, "src"), os.path.join(tmp, "build")
        os.mkdir(source)
        with open(os.path.join(source, "CMakeLists.txt"), "w") as f:
            f.write("cmake_minimum_required(VERSION 3.25)\nproject(retry NONE)\nenable_testing()\n"
                    "add_test(NAME once_failing COMMAND sh -c \"test -f seen || { touch seen; exit 1; }\")\n"
                    "add_test(NAME steady COMMAND true)\n")
        subprocess.run([cmake, "-S", source, "-B", build, "-G", generator], check=True, stdout=subprocess.DEVNULL)
        subprocess.run([ctest, "--test-dir", build, "--repeat", "until-pass:2"], check=True,
                       stdout=subprocess.DEVNULL)
        out = subprocess.run([sys.executable, SCRIPT, build], check=True, stdout=subprocess.PIPE,
                             text=True).stdout
        print(out, end="")
        lines = out.splitlines()
        ok = (len(lines) == 1 and "once_failing: failed in" in lines[0]
              and "then passed in" in lines[0] and "steady" not in out)
        # A run without retries says so.
        subprocess.run([ctest, "--test-dir", build, "--repeat", "until-pass:2"], check=True,
                       stdout=subprocess.DEVNULL)
        out = subprocess.run([sys.executable, SCRIPT, build], check=True, stdout=subprocess.PIPE,
                             text=True).stdout
        print(out, end="")
        ok = ok and out == "no test needed a second try\n"
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
