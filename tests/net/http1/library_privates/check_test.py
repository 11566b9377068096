#!/usr/bin/env python3
"""scripts/check-layers refuses every reach past a library's public
interface under src/: each planted breach in breaches/ (a private member
named through an explicit instantiation, a protected one through a derived
class, a test of a library's version, a raw system call, `#define private`)
fails the check with its own line, and the sound forms beside them in
sound/ pass, as does the tree as it stands. Runs on a scratch copy of the
tree."""
import os
import shutil
import sys
import tempfile

ROOT = sys.argv[1]
sys.path.insert(0, os.path.join(ROOT, "scripts", "lib"))
from check_tree import check, clean_copy  # noqa: E402
HERE = os.path.dirname(os.path.abspath(__file__))

# Each breach and the words its refusal names.
BREACHES = {
    "reach_private.cpp": ("explicit instantiation", 14),
    "reach_protected.hpp": ("derived from a library type", 6),
    "one_version.hpp": ("BOOST_ASIO_VERSION", 4),
    "raw_call.hpp": ("raw system call", 8),
    "opened_access.cpp": ("opens a class's private members", 2),
}


def main():
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        tree = clean_copy(ROOT, scratch, failures)

        planted = os.path.join("src", "net", "http1")
        for name in sorted(os.listdir(os.path.join(HERE, "sound"))):
            target = os.path.join(tree, planted, name)
            shutil.copy(os.path.join(HERE, "sound", name), target)
            rc, out = check(tree)
            os.remove(target)
            if rc != 0:
                failures.append(f"the sound forms of {name} were refused:\n{out}")

        for name in sorted(os.listdir(os.path.join(HERE, "breaches"))):
            if name not in BREACHES:
                failures.append(f"breaches/{name} has no expected refusal")
                continue
            words, line = BREACHES[name]
            target = os.path.join(tree, planted, name)
            shutil.copy(os.path.join(HERE, "breaches", name), target)
            rc, out = check(tree)
            os.remove(target)
            named = f"{planted}/{name}:{line}: "
            if rc == 0 or not any(l.startswith(named) and words in l for l in out.split("\n")):
                failures.append(f"breaches/{name} passed (expected '{named}... {words}'):\n{out}")

    for failure in failures:
        print(failure)
    if failures:
        return 1
    print(f"check-layers: {len(BREACHES)} planted reaches past a library's public interface "
          "refused, the sound forms and the tree pass")
    return 0


if __name__ == "__main__":
    sys.exit(main())
