#!/usr/bin/env python3
"""Prints RenderImage's time over the bare decode of the same file, from the JSON
of one graphics_bench run (--benchmark_format=json --benchmark_repetitions=N)."""
import json
import re
import sys

runs = json.load(open(sys.argv[1]) if len(sys.argv) > 1 else sys.stdin)["benchmarks"]
median = {b["run_name"]: b["real_time"] for b in runs if b.get("aggregate_name") == "median"}
if not median:
    median = {b["run_name"]: b["real_time"] for b in runs}
print(f"{'picture':<14}{'target':<8}{'decode ms':>10}{'render ms':>10}{'ratio':>7}")
for name, t in sorted(median.items()):
    m = re.fullmatch(r"RenderImage/jpeg:(\d)/size:(\d+)/to40:(\d)", name)
    if not m:
        continue
    jpeg, size, to40 = m.groups()
    bare = median[f"BareDecode/jpeg:{jpeg}/size:{size}"]
    picture = f"{'JPEG' if jpeg == '1' else 'PNG'} {size}^2"
    target = "0x40" if to40 == "1" else "30x30"
    print(f"{picture:<14}{target:<8}{bare / 1e6:>10.3f}{t / 1e6:>10.3f}{t / bare:>7.3f}")
aggregated = any("aggregate_name" in b for b in runs)
for b in runs:
    name = b["run_name"]
    if aggregated and b.get("aggregate_name") != "median":
        continue
    if "bytes_per_second" in b and name.startswith(("Base64", "Encode")):
        print(f"{name:<40}{b['bytes_per_second'] / 1e9:>8.2f} GB/s")
