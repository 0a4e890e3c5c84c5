#!/usr/bin/env python3
"""Markdown tables from two JSON outputs of orvek_bench: before and after.

One table per job (start-up, OCS poll, OCB poll of one card); a row per host;
each cell "before → after", or the one value when both agree.
"""
import argparse
import json
import re
import sys

JOBS = [
    ("startup", "Start-up (whole host)"),
    ("ocs_poll", "One OCS poll (all cards' sensors)"),
    ("ocb_poll", "One OCB poll (one card)"),
]
MIXES = ["native", "legacy", "mixed"]

# (counter, column title, decimals)
COLUMNS = [
    ("cpu_us", "agent CPU µs", 0),
    ("host_ms", "host ms", 1),
    ("mgmt_invoke", "mgmt invocations", 1),
    ("device_list", "of them device lists", 1),
    ("node_open", "node opens", 1),
    ("node_ioctl", "node ioctls", 1),
    ("file_open", "file opens", 1),
    ("file_read", "file reads", 1),
    ("shell", "shell pipelines", 1),
    ("pages", "native pages", 1),
    ("legacy_xfers", "legacy transfers", 1),
    ("sem_attempts", "semaphore attempts", 1),
    ("sem_hold_ms", "semaphore hold ms", 2),
]


def load(path):
    with open(path) as f:
        data = json.load(f)
    out = {}
    for b in data.get("benchmarks", []):
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        m = re.match(r"([a-z_]+)/([a-z]+)/(\d+)/", b["name"])
        if not m:
            continue
        row = dict(b)
        # Manual time: the agent thread's CPU per job run.
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b.get("time_unit", "us")]
        row["cpu_us"] = b["real_time"] * scale
        out[(m.group(1), m.group(2), int(m.group(3)))] = row
    return out


def fmt(value, decimals):
    if value is None:
        return "–"
    if decimals == 0 or float(value).is_integer():
        return f"{value:,.0f}"
    return f"{value:,.{decimals}f}"


def cell(before, after, key, decimals):
    b = before.get(key) if before else None
    a = after.get(key) if after else None
    if b is None and a is None:
        return None
    fb, fa = fmt(b, decimals), fmt(a, decimals)
    # CPU time is measured, not counted: always both.
    if fb == fa and key != "cpu_us":
        return fa
    return f"{fb} → {fa}"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("before")
    p.add_argument("after")
    p.add_argument("--before-label", default="before")
    p.add_argument("--after-label", default="after")
    args = p.parse_args()
    before, after = load(args.before), load(args.after)
    keys = sorted(set(before) | set(after))
    print(f"Before: {args.before_label}; after: {args.after_label}. "
          "Cells read \"before → after\"; one value where both are the same.")
    for job, title in JOBS:
        rows = [k for k in keys if k[0] == job]
        rows.sort(key=lambda k: (MIXES.index(k[1]) if k[1] in MIXES else 9, k[2]))
        if not rows:
            continue
        columns = [c for c in COLUMNS
                   if any(cell(before.get(k), after.get(k), c[0], c[2]) is not None for k in rows)]
        print()
        print(f"### {title}")
        print()
        print("| host | cards | " + " | ".join(c[1] for c in columns) + " |")
        print("|---|---:|" + "---:|" * len(columns))
        for k in rows:
            b, a = before.get(k), after.get(k)
            cards = int((a or b).get("cards", k[2]))
            cells = [cell(b, a, c[0], c[2]) or "–" for c in columns]
            print(f"| {k[1]} | {cards} | " + " | ".join(cells) + " |")
    heap = [k for k in keys if k[0] == "heap"]
    if heap:
        print()
        print("### The agent's heap, bytes")
        print()
        print("| host | cards | OCS polls | OCB polls | after start-up | after the first minute "
              "| after the last poll | growth after the first minute |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|")
        for k in heap:
            b, a = before.get(k), after.get(k)
            cards = int((a or b).get("cards", k[2]))
            cells = [cell(b, a, c, 0) or "–"
                     for c in ("ocs_polls", "ocb_polls", "heap_startup", "heap_minute", "heap_end", "growth")]
            print(f"| {k[1]} | {cards} | " + " | ".join(cells) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
