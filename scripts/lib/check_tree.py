"""A scratch copy of the tree for the tests of scripts/check-layers: the
folders the check reads (src/, cmake/) and the check itself, so that a test
can plant files in it and run the check without touching the tree."""
import os
import shutil
import subprocess
import sys


def copy_for_check(root, scratch):
    """Copies what scripts/check-layers reads of `root` into `scratch`/tree;
    returns that tree."""
    tree = os.path.join(scratch, "tree")
    for part in ("src", "cmake"):
        shutil.copytree(os.path.join(root, part), os.path.join(tree, part))
    os.makedirs(os.path.join(tree, "scripts"))
    shutil.copy(os.path.join(root, "scripts", "check-layers"), os.path.join(tree, "scripts"))
    return tree


def check(tree):
    """Runs the tree's scripts/check-layers: (exit status, what it printed)."""
    done = subprocess.run([sys.executable, os.path.join(tree, "scripts", "check-layers")],
                          capture_output=True, text=True)
    return done.returncode, done.stdout


def clean_copy(root, scratch, failures):
    """copy_for_check, and the check of the copy as it stands, which must
    pass (else a failure is added to `failures`)."""
    tree = copy_for_check(root, scratch)
    rc, out = check(tree)
    if rc != 0:
        failures.append("the tree as it stands fails:\n" + out)
    return tree
