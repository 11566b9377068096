#!/usr/bin/env python3
"""scripts/check-layers refuses a bare co_spawn under src/ outside src/async:
a new one in any folder, one more in a file that cmake/spawn-exceptions.txt
grants, and a grant its file no longer uses; src/async itself and the tree
as it stands pass. Runs on a scratch copy of the tree."""
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = sys.argv[1]


def check(tree):
    done = subprocess.run([sys.executable, os.path.join(tree, "scripts", "check-layers")],
                          capture_output=True, text=True)
    return done.returncode, done.stdout


def main():
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        tree = os.path.join(scratch, "tree")
        for part in ("src", "cmake"):
            shutil.copytree(os.path.join(ROOT, part), os.path.join(tree, part))
        os.makedirs(os.path.join(tree, "scripts"))
        shutil.copy(os.path.join(ROOT, "scripts", "check-layers"), os.path.join(tree, "scripts"))

        rc, out = check(tree)
        if rc != 0:
            failures.append("the tree as it stands fails:\n" + out)

        spawn = "void f() {\n  boost::asio::co_spawn(ex, task(), boost::asio::detached);\n}\n"
        cases = [
            ("a new bare co_spawn", "src/base/spawning.cpp", spawn, True),
            ("co_spawn inside src/async", "src/async/spawning.cpp", spawn, False),
            ("co_spawn in a comment or a string", "src/base/quoted.cpp",
             '// co_spawn(ex, task(), detached)\nconst char* s = "co_spawn(";\n', False),
        ]
        for what, path, text, refused in cases:
            target = os.path.join(tree, path)
            with open(target, "w", encoding="utf-8") as f:
                f.write(text)
            rc, out = check(tree)
            os.remove(target)
            if refused and (rc == 0 or f"{path}:2: co_spawn outside src/async" not in out):
                failures.append(f"{what} passed:\n{out}")
            if not refused and rc != 0:
                failures.append(f"{what} was refused:\n{out}")

        # One more call than a granted file holds, and one fewer.
        listing = os.path.join(tree, "cmake", "spawn-exceptions.txt")
        with open(listing, encoding="utf-8") as f:
            original = f.read()
        granted = next(line.split()[0] for line in original.split("\n")
                       if line and not line.startswith("#"))
        granted_file = os.path.join(tree, granted)
        with open(granted_file, encoding="utf-8") as f:
            code = f.read()
        with open(granted_file, "a", encoding="utf-8") as f:
            f.write("\n" + spawn)
        rc, out = check(tree)
        if rc == 0:
            failures.append(f"one more co_spawn than {granted} is granted passed")
        with open(granted_file, "w", encoding="utf-8") as f:
            f.write(code.replace("co_spawn(", "spawn_elsewhere(", 1))
        rc, out = check(tree)
        if rc == 0 or "lower the count" not in out:
            failures.append(f"a grant {granted} no longer uses passed:\n{out}")

    for failure in failures:
        print(failure)
    if failures:
        return 1
    print("check-layers: bare co_spawn refused outside src/async, grants held to their counts")
    return 0


if __name__ == "__main__":
    sys.exit(main())
