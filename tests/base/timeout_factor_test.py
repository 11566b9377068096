#!/usr/bin/env python3
"""The readers of the test timeout factor (testing/timeout/factor.hpp,
factor.py, factor.sh and factor.cmake, the one ctest runs) give the same
factor for every value a caller may set, the odd ones included: one rule,
whichever language a test is in. ctest's reader falls back on the build's
scale where the others fall back on 1.

And they are the only readers: no other file of the tree reads
QOR_TEST_TIMEOUT_FACTOR from the environment itself (a script a test writes
out gets its factor from the C++ reader, python_factor_line)."""
import os
import re
import subprocess
import sys
import tempfile

ROOT = sys.argv[1]
CXX = os.environ.get("CXX", "c++")
# What QOR_TEST_TIMEOUT_FACTOR holds -> the factor (None: unset).
CASES = [(None, 1), ("", 1), ("1", 1), ("4", 4), ("1000", 1000), ("1001", 1), ("0", 1),
         ("-2", 1), ("+3", 1), (" 3", 1), ("3 ", 1), ("007", 1), ("2.5", 1), ("abc", 1),
         ("99999999999999999999", 1)]
# ctest's reader in a build of scale 3 (the sanitizer presets): what the
# others read as 1 for want of a valid number is the scale there.
SCALE = 3

# The files that read the variable: the readers themselves, and those that
# hand what they read to the shell reader's check (scripts/lib/common.sh and
# scripts/test) or set it for ctest (cmake/qor.cmake writes the include of
# factor.cmake).
READERS = {"testing/timeout/factor.hpp", "testing/timeout/factor.py", "testing/timeout/factor.sh",
           "testing/timeout/factor.cmake", "scripts/lib/common.sh", "scripts/test",
           "tests/base/timeout_factor_test.py"}
# How a file reads an environment variable: C and C++, Python, CMake, shell.
READS = re.compile(r"getenv\(\s*\"QOR_TEST_TIMEOUT_FACTOR\"|"
                   r"environ(?:\.get\(|\[)\s*[\"']QOR_TEST_TIMEOUT_FACTOR|"
                   r"getenv\(\s*[\"']QOR_TEST_TIMEOUT_FACTOR|"
                   r"\$ENV\{QOR_TEST_TIMEOUT_FACTOR\}|"
                   r"\$\{?QOR_TEST_TIMEOUT_FACTOR\b")
# In CMake only the environment counts: ${QOR_TEST_TIMEOUT_FACTOR} there is
# the variable factor.cmake sets.
CMAKE_READS = re.compile(r"\$ENV\{QOR_TEST_TIMEOUT_FACTOR\}")
# Each form of read, as the scan must see it.
PLANTED = ['factor = int(os.environ.get("QOR_TEST_TIMEOUT_FACTOR", "1"))',
           "f = os.environ['QOR_TEST_TIMEOUT_FACTOR']",
           'const char* t = std::getenv("QOR_TEST_TIMEOUT_FACTOR");',
           'if("$ENV{QOR_TEST_TIMEOUT_FACTOR}" MATCHES "^[1-9]")',
           'sleep $(( 5 * ${QOR_TEST_TIMEOUT_FACTOR:-1} ))',
           'timeout=$((60 * QOR_TEST_TIMEOUT_FACTOR)); echo "$QOR_TEST_TIMEOUT_FACTOR"']


def environment(value):
    env = {k: v for k, v in os.environ.items() if k != "QOR_TEST_TIMEOUT_FACTOR"}
    if value is not None:
        env["QOR_TEST_TIMEOUT_FACTOR"] = value
    return env


def cmake_reader(scratch, scale):
    script = os.path.join(scratch, f"factor_{scale}.cmake")
    with open(script, "w", encoding="utf-8") as f:
        f.write(f"set(QOR_TEST_TIMEOUT_SCALE {scale})\n"
                f"include([[{ROOT}/testing/timeout/factor.cmake]])\n"
                'if(NOT "$ENV{QOR_TEST_TIMEOUT_FACTOR}" STREQUAL "${QOR_TEST_TIMEOUT_FACTOR}")\n'
                '  message(FATAL_ERROR "the environment and the variable differ")\n'
                "endif()\n"
                'execute_process(COMMAND echo "${QOR_TEST_TIMEOUT_FACTOR}")\n')
    return ["cmake", "-P", script]


def readers_elsewhere():
    """file:line of every read of the variable outside READERS."""
    listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            cwd=ROOT, check=True, capture_output=True).stdout.decode().split("\0")
    found = []
    for path in filter(None, listed):
        if path in READERS or path.startswith("docs/") or path.endswith(".md"):
            continue
        full = os.path.join(ROOT, path)
        if not os.path.isfile(full):
            continue
        cmake = path.endswith(".cmake") or os.path.basename(path) == "CMakeLists.txt"
        reads = CMAKE_READS if cmake else READS
        with open(full, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                if reads.search(line) and not line.lstrip().startswith(("#", "//")):
                    found.append(f"{path}:{number}: {line.strip()}")
    return found


def main():
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        source = os.path.join(scratch, "factor.cpp")
        binary = os.path.join(scratch, "factor")
        with open(source, "w", encoding="utf-8") as f:
            f.write('#include "testing/timeout/factor.hpp"\n#include <cstdio>\n'
                    'int main() {\n'
                    '  std::printf("%d\\n", qor::testing::timeout_factor());\n'
                    '  std::printf("%s", qor::testing::python_factor_line().c_str());\n'
                    '}\n')
        subprocess.run([CXX, "-std=c++2b", "-I", ROOT, source, "-o", binary], check=True)
        readers = {
            "C++": ([binary], 1),
            "Python": ([sys.executable, "-c", "import sys; sys.path.insert(0, sys.argv[1]); "
                        "from testing.timeout.factor import FACTOR; print(FACTOR)", ROOT], 1),
            "shell": (["bash", "-c", 'source "$1/testing/timeout/factor.sh"; qor_scaled 1', "-",
                       ROOT], 1),
            "ctest": (cmake_reader(scratch, 1), 1),
            f"ctest at scale {SCALE}": (cmake_reader(scratch, SCALE), SCALE),
        }
        for value, expected in CASES:
            for name, (command, fallback) in readers.items():
                valid = value is not None and value.isdigit() and str(int(value)) == value \
                    and 1 <= int(value) <= 1000
                want = expected if valid or fallback == 1 else fallback
                got = subprocess.run(command, env=environment(value), capture_output=True,
                                     text=True, check=True).stdout.split("\n")
                if got[0] != str(want):
                    failures.append(f"{name} reads QOR_TEST_TIMEOUT_FACTOR={value!r} as {got[0]}, "
                                    f"not {want}")
                if name == "C++" and got[1] != f"factor = {want}":
                    failures.append(f"python_factor_line for {value!r} is {got[1]!r}")

    for text in PLANTED:
        if not READS.search(text):
            failures.append(f"the scan misses a read: {text}")
    for found in readers_elsewhere():
        failures.append(f"{found}\n    reads the factor itself: use testing/timeout/ "
                        "(factor.hpp, factor.py, factor.sh; python_factor_line for a script "
                        "a test writes out)")

    for failure in failures:
        print(failure)
    if failures:
        return 1
    print(f"{len(CASES)} values, {len(readers)} readers: one factor each; no other reader")
    return 0


if __name__ == "__main__":
    sys.exit(main())
