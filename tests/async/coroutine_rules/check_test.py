#!/usr/bin/env python3
"""scripts/check-coroutines against its fixture: every line marked
`// breach: ruleN` is reported with that rule and nothing else is, and a file
clang cannot parse fails the check instead of passing unread."""
import os
import re
import subprocess
import sys
import tempfile

ROOT = sys.argv[1]
CHECK = os.path.join(ROOT, "scripts", "check-coroutines")
FIXTURE = "tests/async/coroutine_rules/fixture.cpp"
REPORTED = re.compile(r"^(\S+):(\d+): (rule\d): ")


def run(*files):
    return subprocess.run([sys.executable, CHECK, *files], capture_output=True, text=True, cwd=ROOT)


def main():
    failures = []
    with open(os.path.join(ROOT, FIXTURE), encoding="utf-8") as f:
        expected = {(number, rule)
                    for number, line in enumerate(f, 1)
                    for m in [re.search(r"// breach: (rule\d(?: rule\d)*)$", line)] if m
                    for rule in m.group(1).split()}
    if {rule for _, rule in expected} != {"rule1", "rule2", "rule3", "rule4"}:
        failures.append(f"the fixture should mark a breach of every rule: {sorted(expected)}")
    done = run(FIXTURE)
    found = {(int(m.group(2)), m.group(3))
             for line in done.stdout.split("\n") for m in [REPORTED.match(line)] if m}
    if done.returncode == 0:
        failures.append("the check passed a file full of breaches")
    for number, rule in sorted(expected - found):
        failures.append(f"{FIXTURE}:{number}: {rule} not reported")
    for number, rule in sorted(found - expected):
        failures.append(f"{FIXTURE}:{number}: {rule} reported on a right form")

    with tempfile.TemporaryDirectory() as scratch:
        broken = os.path.join(scratch, "broken.cpp")
        with open(broken, "w", encoding="utf-8") as f:
            f.write("#include <boost/asio/awaitable.hpp>\n"
                    "boost::asio::awaitable<int> f() { co_return undeclared_name; }\n")
        done = run(broken)
        if done.returncode == 0 or "not parsed" not in done.stdout:
            failures.append("a file that does not parse passed: " + done.stdout + done.stderr)

    for failure in failures:
        print(failure)
    if failures:
        print("--- the check's output on the fixture:\n" + run(FIXTURE).stdout)
        return 1
    print(f"check-coroutines: {len(expected)} breaches of the fixture reported, no false alarm")
    return 0


if __name__ == "__main__":
    sys.exit(main())
