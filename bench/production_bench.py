#!/usr/bin/env python3
"""Production benchmark of the terminal station on the simulator.

Measures, with the built kvx-mp (whole processes, as an operator runs them):
  1. wall / slowest disk's device time of `kvx-mp produce --sim N` at the demo
     latency, for N = 1, 8, 32, 64 ports (three runs each: min/median/max);
     the device time is the modelled time the disk reports in --json;
  2. `kvx-mp ports` with 64 simulated disks against one disk (wall, median
     of five runs each, and the ratio);
  3. host CPU per command of a latency-free production of 64 disks (the
     process's user + system time over every command the disks received).
Each port count runs in a station folder of its own that has seen its disks
once before (a `ports` run), as a station in use has: the port map is
written when a socket is first used, not in every production.
It measures; it judges nothing. Usage:
  bench/production_bench.py [--build DIR] [--runs N] [--ports 1,8,32,64]
"""
import argparse
import json
import os
import platform
import resource
import statistics
import subprocess
import sys
import tempfile
import time


def machine():
    model = platform.processor() or "unknown processor"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{model}, {os.cpu_count()} cores"


def load():
    return "load %.2f %.2f %.2f" % os.getloadavg()


def run_mp(mp, home, args):
    """Runs kvx-mp on station folder `home`; returns (wall s, cpu s, stdout)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    done = subprocess.run([mp, "--home", home] + args, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if done.returncode != 0:
        sys.exit(f"kvx-mp {' '.join(args)} exited {done.returncode}:\n{done.stderr}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu, done.stdout


def spread(values, digits=3):
    fmt = "%." + str(digits) + "f"
    return " / ".join(fmt % v for v in (min(values), statistics.median(values), max(values)))


def latency_free_profile(disks):
    disk = {"blocksPerChip": 256, "pagesPerBlock": 32, "sectorsPerPage": 4,
            "defects": {"factoryBadBlocks": {"random": 3}, "weakPages": {"random": 4}}}
    return {"seed": 1, "latency": {"scale": 0}, "disks": [disk] * disks}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--ports", default="1,8,32,64")
    o = ap.parse_args()
    mp = os.path.join(o.build, "kvx-mp")
    if not os.access(mp, os.X_OK):
        sys.exit(f"{mp} not found: build it first (ninja -C {o.build} kvx-mp)")

    print(f"machine: {machine()}; {load()} at the start")
    print("\nP1: kvx-mp produce --sim N at the demo latency")
    print("ports | wall s (min/median/max) | slowest device s | wall/device (min/median/max) | commands/disk")
    homes = tempfile.TemporaryDirectory(prefix="kvx-bench-")

    def station(name, args):
        home = os.path.join(homes.name, name)
        if not os.path.isdir(home):
            os.mkdir(home)
            run_mp(mp, home, args + ["ports"])
        return home

    for n in [int(x) for x in o.ports.split(",")]:
        walls, ratios, devices, commands = [], [], [], set()
        home = station(f"sim{n}", ["--sim", str(n)])
        for _ in range(o.runs):
            wall, _, out = run_mp(mp, home, ["--sim", str(n), "produce", "--json"])
            jobs = json.loads(out)
            if len(jobs) != n or any(j["result"] != 0 for j in jobs):
                sys.exit(f"--sim {n}: not every job ended with result 0:\n{out}")
            slowest = max(j["device_seconds"] for j in jobs)
            walls.append(wall)
            devices.append(slowest)
            ratios.append(wall / slowest)
            commands.update(j["commands"] for j in jobs)
        print(f"{n:5d} | {spread(walls)} | {spread(devices)} | {spread(ratios)} | "
              f"{min(commands)}-{max(commands)}")
    print(f"({load()})")

    print("\nkvx-mp ports: 64 simulated disks against one (demo latency), wall s, 5 runs")
    walls = {}
    for n in (1, 64):
        home = station(f"sim{n}", ["--sim", str(n)])
        walls[n] = [run_mp(mp, home, ["--sim", str(n), "ports"])[0] for _ in range(5)]
        print(f"{n:5d} disks | {spread(walls[n])}")
    print(f"ratio of the medians 64/1: {statistics.median(walls[64]) / statistics.median(walls[1]):.2f}"
          f" ({load()})")

    print("\nP2: host CPU per command, latency-free production of 64 disks")
    per = []
    with tempfile.TemporaryDirectory(prefix="kvx-bench-profile-") as d:
        profile = os.path.join(d, "free.json")
        with open(profile, "w") as f:
            json.dump(latency_free_profile(64), f)
        home = station("free64", ["--sim-profile", profile])
        for _ in range(o.runs):
            _, cpu, out = run_mp(mp, home, ["--sim-profile", profile, "produce", "--json"])
            jobs = json.loads(out)
            total = sum(j["commands"] for j in jobs)
            per.append(cpu / total * 1e6)
        print(f"{total} commands per run; CPU per command us (min/median/max): {spread(per, 2)}")
    print(f"({load()})")
    homes.cleanup()


if __name__ == "__main__":
    main()
