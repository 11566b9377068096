#!/usr/bin/env python3
"""The three readers of the test timeout factor (testing/timeout/factor.hpp,
factor.py and factor.sh) give the same factor for every value a caller may
set, the odd ones included: one rule, whichever language a test is in."""
import os
import subprocess
import sys
import tempfile

ROOT = sys.argv[1]
CXX = os.environ.get("CXX", "c++")
# What QOR_TEST_TIMEOUT_FACTOR holds -> the factor (None: unset).
CASES = [(None, 1), ("", 1), ("1", 1), ("4", 4), ("1000", 1000), ("1001", 1), ("0", 1),
         ("-2", 1), ("+3", 1), (" 3", 1), ("3 ", 1), ("007", 1), ("2.5", 1), ("abc", 1),
         ("99999999999999999999", 1)]


def environment(value):
    env = {k: v for k, v in os.environ.items() if k != "QOR_TEST_TIMEOUT_FACTOR"}
    if value is not None:
        env["QOR_TEST_TIMEOUT_FACTOR"] = value
    return env


def main():
    with tempfile.TemporaryDirectory() as scratch:
        source = os.path.join(scratch, "factor.cpp")
        binary = os.path.join(scratch, "factor")
        with open(source, "w", encoding="utf-8") as f:
            f.write('#include "testing/timeout/factor.hpp"\n#include <cstdio>\n'
                    'int main() { std::printf("%d\\n", qor::testing::timeout_factor()); }\n')
        subprocess.run([CXX, "-std=c++2b", "-I", ROOT, source, "-o", binary], check=True)
        readers = {
            "C++": [binary],
            "Python": [sys.executable, "-c", "import sys; sys.path.insert(0, sys.argv[1]); "
                       "from testing.timeout.factor import FACTOR; print(FACTOR)", ROOT],
            "shell": ["bash", "-c", 'source "$1/testing/timeout/factor.sh"; qor_scaled 1', "-", ROOT],
        }
        failures = 0
        for value, expected in CASES:
            for name, command in readers.items():
                got = subprocess.run(command, env=environment(value), capture_output=True,
                                     text=True, check=True).stdout.strip()
                if got != str(expected):
                    print(f"{name} reads QOR_TEST_TIMEOUT_FACTOR={value!r} as {got}, not {expected}")
                    failures += 1
    if failures:
        return 1
    print(f"{len(CASES)} values, {len(readers)} readers: one factor each")
    return 0


if __name__ == "__main__":
    sys.exit(main())
