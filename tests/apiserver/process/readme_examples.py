#!/usr/bin/env python3
"""Runs the examples of the API guide, the deployment guide and the
configuration reference (DOCS) as written.

  readme_examples.py <source root> <scripts/run output> <session token>

Every command of an indented block of those documents that begins with
"curl " or "scripts/session-ws " is run from the source root (except the
blocks of the production example and of the trial, after a "<!-- deploy: … -->",
"<!-- example: … -->" or "<!-- trial: … -->" marker, which deploy_readme_test.py runs), in document
order, after the words the API guide defines are replaced by what scripts/run
printed: KEY, API, INGRESS, TLS, HEALTH, INGRESS_PORT, TLS_PORT, TOKEN; and
SNAPSHOT and KEYID by the snapshot id and key id that the last snapshot
operation and key create answered. A curl command must
end in a comment that starts with the status it answers; it passes when curl
reports that status (asked again, at most 40 times half a second apart, while
it differs: environments start in the background). A session-ws command
passes when it exits 0 and every request got an answer that is "ok":true.
Prints each command with its outcome; exits 1 on the first failure.
"""
import base64
import json
import os
import re
import subprocess
import sys
import tempfile
import time

# The test timeout factor (docs/development.md): the bounds of the waits
# below are multiplied by it.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
from testing.timeout.factor import FACTOR  # noqa: E402
# The documents whose examples run against scripts/run, in this order (the
# API guide defines the words they use).
DOCS = ("docs/api.md", "docs/deploying.md", "docs/configuration.md")


def commands(doc, text):
    """[("file:line", command text, comment)] of the runnable commands."""
    out = []
    pending = None
    deploy = False
    for number, line in enumerate(text.splitlines(), 1):
        if line.startswith("#"):
            continue
        # The production example's blocks name its own hosts and ports, not
        # scripts/run's: the deployment test runs them.
        if re.match(r"<!-- (deploy|example|trial):", line.strip()):
            deploy = True
            continue
        if deploy:
            if not line.strip() or line.startswith("    "):
                continue
            deploy = False
        if pending is not None:
            if not line.startswith("    "):
                raise SystemExit(f"{pending[0]}: a continued command ends the block")
            text = line.strip()
        elif line.startswith("    ") and not line.startswith("     "):
            text = line[4:]
            if not (text.startswith("curl ") or text.startswith("scripts/session-ws ")):
                continue
            pending = [f"{doc}:{number}", ""]
        else:
            continue
        body, _, comment = text.partition("  #") if "  #" in text else (text, "", "")
        body = body.rstrip()
        if body.endswith("\\") and not comment:
            pending[1] += body[:-1].rstrip() + " "
            continue
        pending[1] += body
        out.append((pending[0], pending[1], comment.strip()))
        pending = None
    return out


def substitute(command, words):
    for word, value in words.items():
        command = re.sub(rf"(?<![\w-]){word}(?![\w-])", lambda _: value, command)
    return command


def main():
    root, run_output, token = sys.argv[1], sys.argv[2], sys.argv[3]
    printed = open(run_output).read()

    def printed_value(label):
        m = re.search(rf"^{re.escape(label)}:\s+(\S+)", printed, re.M)
        if not m:
            raise SystemExit(f"scripts/run printed no {label}")
        return m.group(1)

    words = {
        "KEY": printed_value("API key"),
        "API": printed_value("API"),
        "INGRESS": printed_value("Ingress"),
        "TLS": printed_value("Ingress TLS"),
        "HEALTH": printed_value("Health"),
        "TOKEN": token,
    }
    words["INGRESS_PORT"] = words["INGRESS"].rsplit(":", 1)[1]
    words["TLS_PORT"] = words["TLS"].rsplit(":", 1)[1]

    found = []
    for doc in DOCS:
        with open(os.path.join(root, doc)) as f:
            found += commands(doc, f.read())
    if len(found) < 20:
        raise SystemExit(f"only {len(found)} runnable examples found in {', '.join(DOCS)}")
    body_file = tempfile.NamedTemporaryFile(delete=False)
    body_file.close()
    ran = 0
    for number, text, comment in found:
        command = substitute(text, words)
        for word in ("SNAPSHOT", "KEYID"):
            if re.search(rf"(?<![\w-]){word}(?![\w-])", command):
                raise SystemExit(f"{number}: {word} before any example answered it")
        if text.startswith("curl "):
            m = re.match(r"(\d{3})\b", comment)
            if not m:
                raise SystemExit(f"{number}: the curl example has no '# STATUS' comment")
            expected = m.group(1)
            extra = f" -sS -o {body_file.name} -w '%{{http_code}}'"
            if "--max-time" not in command:
                extra += f" --max-time {60 * FACTOR}"
            status = ""
            for _ in range(40 * FACTOR):
                done = subprocess.run(["bash", "-c", command + extra], cwd=root,
                                      capture_output=True, text=True)
                status = done.stdout.strip()[-3:]
                if status == expected:
                    break
                time.sleep(0.5)
            body = open(body_file.name, "rb").read().decode(errors="replace")
            print(f"{number}: {status} {text[:100]}")
            if status != expected:
                print(f"FAIL: {number} answered {status}, not {expected}: {body[:400]}"
                      f" {done.stderr[:200]}")
                return 1
            if body.startswith("{"):
                try:
                    value = json.loads(body)
                except ValueError:
                    value = None
                if isinstance(value, dict) and isinstance(value.get("key"), dict):
                    words["KEYID"] = str(value["key"].get("id", ""))
                data = value.get("data") if isinstance(value, dict) else None
                if isinstance(data, str) and "/snapshots" in text and "-X POST" in text:
                    snapshot = json.loads(base64.b64decode(data))
                    words["SNAPSHOT"] = snapshot["snapshotId"]
        else:
            done = subprocess.run(["bash", "-c", command], cwd=root, capture_output=True,
                                  text=True, timeout=120 * FACTOR)
            frames = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
            answers = [f for f in frames if f.get("type") == "res"]
            print(f"{number}: exit {done.returncode} {text[:100]}")
            if done.returncode != 0 or not answers or not all(f.get("ok") is True for f in answers):
                print(f"FAIL: {number}: {done.stdout[-400:]} {done.stderr[-400:]}")
                return 1
        ran += 1
    os.unlink(body_file.name)
    print(f"PASS: {ran} examples")
    return 0


if __name__ == "__main__":
    sys.exit(main())
