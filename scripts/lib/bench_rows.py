"""Table rows (name ours anchor goal) from a Google Benchmark JSON file.

Used by scripts/bench: `bench_rows.py session FILE`, `bench_rows.py grpc FILE` or
`bench_rows.py budget FILE`.
"""
import json
import re
import sys


def fmt(v):
    if v is None:
        return "n/a"
    return f"{v:.0f}" if abs(v) >= 100 else f"{v:.2f}"


def main():
    kind, path = sys.argv[1], sys.argv[2]
    runs = [b for b in json.load(open(path))["benchmarks"] if b.get("run_type") != "aggregate"]
    if kind == "session":
        for b in runs:
            # BM_ParseAndProjectChatDelta/256 -> parse-and-project-256
            n = b["name"].removeprefix("BM_").split("/real_time")[0].replace("ChatDelta", "")
            n = re.sub(r"(?<=[a-z])(?=[A-Z])", "-", n).lower().replace("/", "-")
            print(f"session-{n}-frames-per-s", fmt(b.get("frames_per_s")), "n/a", "-")
            print(f"session-{n}-heap-bytes", fmt(b.get("alloc_bytes_per_frame")), "n/a", "-")
        return
    if kind == "budget":
        # BM_ReadBesideWaitingBodies/bodies:1000/users:40: the time of one
        # read beside 1,000 waiting bodies of 40 users (beside the time with
        # one), and what each waiting body holds in the budget and takes of
        # the heap.
        rows = {}
        for b in runs:
            parts = b["name"].split("/")
            if parts[0] != "BM_ReadBesideWaitingBodies":
                continue
            args = dict(p.split(":") for p in parts[1:] if ":" in p)
            key = (int(args["bodies"]), int(args["users"]))
            rows[key] = b
        anchor = rows.get((1, 1), {}).get("real_time")
        for (bodies, users), b in sorted(rows.items()):
            t = b["real_time"] if b.get("time_unit", "ns") == "ns" else None
            first = (bodies, users) == (1, 1)
            tag = f"b{bodies}-u{users}"
            print(f"budget-read-ns-{tag}", fmt(t), "n/a" if first else fmt(anchor),
                  "-" if first else "<=2.0")
            print(f"budget-held-bytes-per-body-{tag}", fmt(b.get("held_per_body")), "n/a", "-")
            print(f"budget-heap-bytes-per-body-{tag}", fmt(b.get("heap_per_body")), "n/a", "-")
        return
    by = {}
    for b in runs:
        parts = b["name"].split("/")
        if len(parts) >= 2:
            by[(parts[0], parts[1])] = b
    for (side, c), b in sorted(by.items(), key=lambda kv: (kv[0][0], int(kv[0][1]))):
        if side != "BM_UnaryOurs":
            continue
        t = by.get(("BM_UnaryGrpcpp", c), {})
        for key, label, goal in (("calls_per_sec", "calls-per-s", ">=1.0"),
                                 ("p99_us", "p99-us", "-"),
                                 ("process_cpu_us_per_call", "cpu-us-per-call", "<=1.0")):
            print(f"grpc-{label}-c{c}", fmt(b.get(key)), fmt(t.get(key)), goal)


main()
