#!/usr/bin/env python3
"""scripts/check-layers refuses a bare co_spawn under src/ outside src/async:
a new one in any folder, a detached task, a fire-and-forget start_operation
(a handler that drops how the task ended), one more in a file that
cmake/spawn-exceptions.txt grants, and a grant its file no longer uses;
src/async itself, a start_operation whose caller waits for it, and the tree
as it stands pass. Runs on a scratch copy of the tree."""
import os
import sys
import tempfile

ROOT = sys.argv[1]
sys.path.insert(0, os.path.join(ROOT, "scripts", "lib"))
from check_tree import check, clean_copy  # noqa: E402


def main():
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        tree = clean_copy(ROOT, scratch, failures)

        spawn = "void f() {\n  boost::asio::co_spawn(ex, task(), boost::asio::detached);\n}\n"
        cases = [
            ("a new bare co_spawn", "src/base/spawning.cpp", spawn, True),
            ("co_spawn inside src/async", "src/async/spawning.cpp", spawn, False),
            ("co_spawn in a comment or a string", "src/base/quoted.cpp",
             '// co_spawn(ex, task(), detached)\nconst char* s = "co_spawn(";\n', False),
            ("a detached task through start_operation", "src/base/operation.cpp",
             "void f() {\n  async::start_operation(ex, task(), boost::asio::detached);\n}\n", True),
            ("start_operation with a handler that names nothing", "src/base/forgotten.cpp",
             "void f() {\n  async::start_operation(ex, work(), [](std::exception_ptr) {});\n}\n",
             True),
            ("start_operation with a handler that does nothing", "src/base/forgotten.cpp",
             "void f() {\n  async::start_operation(\n      ex, work(arg(1), {2, 3}),\n"
             "      [keep = std::move(keep)](std::exception_ptr e, std::size_t n) {\n"
             "        // nobody waits\n      });\n}\n", True),
            ("start_operation whose handler hands the end on", "src/base/awaited.cpp",
             "void f() {\n  async::start_operation(ex, work(),\n"
             "      [h = std::move(h)](std::exception_ptr e, int n) mutable { done(h, e, n); });\n"
             "}\n", False),
            ("start_operation awaited through a future", "src/base/future.cpp",
             "void f() {\n  auto r = async::start_operation(ex, work(), asio::use_future);\n}\n",
             False),
        ]
        for what, path, text, refused in cases:
            target = os.path.join(tree, path)
            with open(target, "w", encoding="utf-8") as f:
                f.write(text)
            rc, out = check(tree)
            os.remove(target)
            named = (f"{path}:2: co_spawn outside src/async", f"{path}:2: a detached task",
                     f"{path}:2: a fire-and-forget start_operation")
            if refused and (rc == 0 or not any(n in out for n in named)):
                failures.append(f"{what} passed:\n{out}")
            if not refused and rc != 0:
                failures.append(f"{what} was refused:\n{out}")

        # A grant held to its count: the granted call passes, one more call
        # than granted fails, and a grant its file no longer uses fails.
        listing = os.path.join(tree, "cmake", "spawn-exceptions.txt")
        granted = "src/base/granted.cpp"
        granted_file = os.path.join(tree, granted)
        granted_call = "void g() {\n  boost::asio::co_spawn(ex, task(), token);\n}\n"
        with open(listing, "a", encoding="utf-8") as f:
            f.write(f"{granted} 1 a task tracked its own way\n")
        with open(granted_file, "w", encoding="utf-8") as f:
            f.write(granted_call)
        rc, out = check(tree)
        if rc != 0:
            failures.append(f"the call {granted} is granted was refused:\n{out}")
        with open(granted_file, "a", encoding="utf-8") as f:
            f.write(granted_call.replace("g()", "h()"))
        rc, out = check(tree)
        if rc == 0:
            failures.append(f"one more co_spawn than {granted} is granted passed")
        with open(granted_file, "w", encoding="utf-8") as f:
            f.write(granted_call.replace("co_spawn(", "spawn_elsewhere(", 1))
        rc, out = check(tree)
        if rc == 0 or "lower the count" not in out:
            failures.append(f"a grant {granted} no longer uses passed:\n{out}")

    for failure in failures:
        print(failure)
    if failures:
        return 1
    print("check-layers: bare co_spawn, detached and fire-and-forget tasks refused outside "
          "src/async, grants held to their counts")
    return 0


if __name__ == "__main__":
    sys.exit(main())
