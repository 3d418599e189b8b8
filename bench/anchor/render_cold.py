#!/usr/bin/env python3
"""Cold avatar draws of the same PNG files by chatbench render-cold and by the Go
stand-in (png_render), interleaved, CPU time (user + system) per draw, medians.

usage: render_cold.py CHATBENCH [OTHER_CHATBENCH] [--rounds N]

The Go program is built from bench/anchor/png_render with `go build` (golang-go).
With OTHER_CHATBENCH (an older build), its draws are timed in the same rounds."""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SIZES = {128: 400, 512: 40, 1024: 12}  # picture side: draws per run


def cpu_seconds(argv):
    with open(os.devnull, "wb") as null:
        proc = subprocess.Popen(argv, stdout=null)
        _, status, usage = os.wait4(proc.pid, 0)
    if status != 0:
        sys.exit(f"{argv[0]} failed")
    return usage.ru_utime + usage.ru_stime


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("chatbench")
    parser.add_argument("other", nargs="?")
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        go = os.path.join(tmp, "png_render")
        env = dict(os.environ, GOCACHE=os.path.join(tmp, "gocache"), GOFLAGS="-mod=mod")
        subprocess.run(["go", "build", "-o", go, "."], cwd=os.path.join(HERE, "png_render"), env=env, check=True)
        runners = {"go": [go], "ours": [args.chatbench, "render-cold"]}
        if args.other:
            runners["other"] = [args.other, "render-cold"]
        # chatbench avatar is ours alone: older builds lack it.
        print(f"{'picture':<10}" + "".join(f"{k + ' ms':>10}" for k in runners) +
              f"{'go/ours':>9}" + (f"{'other/ours':>12}" if args.other else ""))
        for n, draws in SIZES.items():
            path = os.path.join(tmp, f"avatar{n}.png")
            subprocess.run([args.chatbench, "avatar", str(n), path], check=True)
            times = {k: [] for k in runners}
            for _ in range(args.rounds):
                for k, argv in runners.items():
                    times[k].append(cpu_seconds(argv + [path, "30", "30", str(draws)]) / draws)
            med = {k: statistics.median(v) * 1e3 for k, v in times.items()}
            line = f"{str(n) + '^2':<10}" + "".join(f"{med[k]:>10.3f}" for k in runners)
            line += f"{med['go'] / med['ours']:>9.2f}"
            if args.other:
                line += f"{med['other'] / med['ours']:>12.2f}"
            print(line)


if __name__ == "__main__":
    main()
