#!/usr/bin/env python3
"""scripts/test checks the format of the whole tree before it builds: a file
left misformatted by a commit before the last one fails it, on main (where
only the last commit's files used to be read) and on a branch (where only
those changed since the branch left main were), and so does a misformatted
file nobody committed yet; the tree as it stands goes on to start its
services.

Each case runs scripts/test in a scratch repository holding a copy of the
tree, with scripts/setup emptied and `redis-server` and `cmake` standing in
for what comes after the checks: each only notes in a file that it was
reached."""
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = sys.argv[1]
MISFORMATTED = "src/base/planted_misformat.cpp"
BAD = "int  planted ( ){return 1;}\n"


def git(tree, *args):
    done = subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@t", "-c",
                           "commit.gpgsign=false", *args], cwd=tree, capture_output=True,
                          text=True)
    if done.returncode != 0:
        raise RuntimeError(f"git {' '.join(args)} failed: {done.stdout}{done.stderr}")


def write(tree, path, text):
    target = os.path.join(tree, path)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(target, "w", encoding="utf-8") as f:
        f.write(text)


def commit(tree, path, text, message):
    write(tree, path, text)
    git(tree, "add", path)
    git(tree, "commit", "-q", "-m", message)


def copy_tree(scratch):
    """A repository with the tree as it is now (uncommitted changes
    included) as the one commit of main."""
    tree = os.path.join(scratch, "tree")
    listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            cwd=ROOT, check=True, capture_output=True).stdout.decode().split("\0")
    for path in filter(None, listed):
        source = os.path.join(ROOT, path)
        if not os.path.isfile(source):
            continue
        os.makedirs(os.path.dirname(os.path.join(tree, path)) or tree, exist_ok=True)
        try:
            shutil.copy2(source, os.path.join(tree, path))
        except FileNotFoundError:
            continue  # an untracked file that went while the tree was copied
    write(tree, "scripts/setup", "#!/usr/bin/env bash\nexit 0\n")
    os.chmod(os.path.join(tree, "scripts", "setup"), 0o755)
    git(tree, "init", "-q", "-b", "main")
    git(tree, "add", "-A")
    git(tree, "commit", "-q", "-m", "the tree")
    return tree


def run_test_script(tree, stand_ins, marks):
    """(exit status, output, whether a stand-in was reached)."""
    env = dict(os.environ)
    env["PATH"] = stand_ins + os.pathsep + env["PATH"]
    env["FORMAT_CHECK_MARKS"] = marks
    env.setdefault("QOR_JOBS", "2")
    env.pop("QOR_TEST_REDIS_URL", None)
    env.pop("QOR_TEST_PG_URL", None)
    done = subprocess.run(["bash", os.path.join(tree, "scripts", "test")], cwd=tree, env=env,
                          capture_output=True, text=True, timeout=300)
    reached = os.path.exists(marks)
    if reached:
        os.remove(marks)
    return done.returncode, done.stdout + done.stderr, reached


# name -> the steps that plant the misformat (None: the tree as it is).
def plant_two_back_on_main(tree):
    commit(tree, MISFORMATTED, BAD, "planted")
    commit(tree, "docs/later.md", "a later change\n", "later")


def plant_before_the_branch(tree):
    commit(tree, MISFORMATTED, BAD, "planted")
    git(tree, "checkout", "-q", "-b", "h/other")
    commit(tree, "docs/later.md", "a later change\n", "later")


def plant_uncommitted(tree):
    write(tree, MISFORMATTED, BAD)


CASES = [
    ("the tree as it stands", None, False),
    ("a misformat two commits back on main", plant_two_back_on_main, True),
    ("a misformat on main before a branch left it", plant_before_the_branch, True),
    ("a misformatted file not yet committed", plant_uncommitted, True),
]


def main():
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        stand_ins = os.path.join(scratch, "bin")
        os.makedirs(stand_ins)
        for tool in ("redis-server", "cmake"):
            path = os.path.join(stand_ins, tool)
            with open(path, "w", encoding="utf-8") as f:
                f.write(f'#!/bin/sh\necho {tool} >> "$FORMAT_CHECK_MARKS"\nexit 97\n')
            os.chmod(path, 0o755)
        pristine = copy_tree(scratch)
        for what, plant, refused in CASES:
            tree = os.path.join(scratch, "case")
            shutil.copytree(pristine, tree, symlinks=True)
            if plant:
                plant(tree)
            rc, out, reached = run_test_script(tree, stand_ins, os.path.join(scratch, "marks"))
            shutil.rmtree(tree)
            named = f"check-format: {MISFORMATTED} differs" in out
            if refused and (rc == 0 or reached or not named):
                failures.append(f"{what}: scripts/test went on (exit {rc}):\n{out[-3000:]}")
            if not refused and not reached:
                failures.append(f"{what}: scripts/test stopped before its services "
                                f"(exit {rc}):\n{out[-3000:]}")
    for failure in failures:
        print(failure)
    if failures:
        return 1
    print(f"scripts/test: {len(CASES)} cases, every planted misformat refused before the build")
    return 0


if __name__ == "__main__":
    sys.exit(main())
