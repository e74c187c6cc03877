#!/usr/bin/env python3
"""CPU time of compiling a configured build folder, without keeping its objects.

Runs every compile command of BUILD/compile_commands.json (or every Nth, the same ones on every
tree, with --every N) with its output sent to /dev/null, and sums the user + system time of the
compilers (from wait4, so the load that others put on the machine does not count). Precompiled
headers are built first and kept, since the other commands read them; their cost is counted.
Needs only a few hundred megabytes of disk where a whole debug build needs gigabytes.

  scripts/measure-compile-cpu.py BUILD [--every N] [--jobs J] [--match REGEX]

--match keeps the units whose source or object path matches REGEX (`_tests\.dir/` for the test
programs), to compare one part of the build between two configurations.

BUILD must have been configured (cmake -S . -B BUILD ...) and its generated sources built
(ninja -C BUILD with the targets that `--generated` prints).
"""
import argparse
import json
import os
import re
import shlex
import subprocess
import sys
import time

COMPILERS = ("c++", "g++", "gcc", "cc", "clang++", "clang")


def compiler_args(command):
    """The compiler's own arguments: launchers (env, ccache) dropped, outputs and depfiles gone."""
    args = shlex.split(command)
    while args and os.path.basename(args[0]).split("-")[0] not in COMPILERS:
        args.pop(0)
    out, skip = [], False
    for i, a in enumerate(args):
        if skip:
            skip = False
            continue
        if a in ("-MT", "-MF"):
            skip = True
            continue
        if a in ("-MD", "-MMD"):
            continue
        out.append(a)
    return out


def to_null(args):
    out = list(args)
    i = out.index("-o")
    out[i + 1] = "/dev/null"
    return out + ["-pipe"]


def run_all(jobs, commands):
    """Runs (cwd, args, name) commands, `jobs` at a time; gives [(cpu_seconds, name, rc)]."""
    pending = list(commands)
    running = {}
    done = []
    while pending or running:
        while pending and len(running) < jobs:
            cwd, args, name = pending.pop(0)
            p = subprocess.Popen(args, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            running[p.pid] = (p, name)
        pid, status, usage = os.wait4(-1, 0)
        if pid not in running:
            continue
        p, name = running.pop(pid)
        err = p.stderr.read().decode(errors="replace")
        p.stderr.close()
        rc = os.waitstatus_to_exitcode(status)
        if rc != 0:
            sys.stderr.write(f"failed ({rc}): {name}\n{err[-2000:]}\n")
        elif "not used because" in err or "invalid-pch" in err:
            sys.stderr.write(f"precompiled header refused: {name}\n{err[-1000:]}\n")
        done.append((usage.ru_utime + usage.ru_stime, name, rc))
    return done


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("--every", type=int, default=1, help="compile every Nth file only (same files on any tree)")
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--match", help="only the units whose source or object path matches this regex")
    ap.add_argument("--generated", action="store_true", help="print the generated sources to build first")
    opts = ap.parse_args()
    entries = json.load(open(os.path.join(opts.build, "compile_commands.json")))
    if opts.generated:
        gen = sorted({e["file"] for e in entries if os.path.abspath(e["file"]).startswith(os.path.abspath(opts.build))
                      and "cmake_pch" not in e["file"] and not os.path.exists(e["file"])})
        print("\n".join(os.path.relpath(g, opts.build) for g in gen))
        return 0
    pch = [e for e in entries if "cmake_pch" in e["file"]]
    units = sorted((e for e in entries if "cmake_pch" not in e["file"]), key=lambda e: (e["file"], e["command"]))
    # The same sample on every tree: files are taken by their place in the sorted list of sources.
    root = os.path.commonpath([e["file"] for e in units])
    names = [os.path.relpath(e["file"], root) + " " + e["command"].split(" -o ")[1].split()[0] for e in units]
    if opts.match:
        keep = [re.search(opts.match, n) is not None for n in names]
        units = [e for e, k in zip(units, keep) if k]
        names = [n for n, k in zip(names, keep) if k]
    picked = [(e, n) for i, (e, n) in enumerate(zip(units, names)) if i % opts.every == 0]
    start = time.time()
    pch_done = run_all(opts.jobs, [(e["directory"], compiler_args(e["command"]), "pch " + e["file"]) for e in pch])
    unit_done = run_all(opts.jobs, [(e["directory"], to_null(compiler_args(e["command"])), n) for e, n in picked])
    failed = [n for _, n, rc in pch_done + unit_done if rc != 0]
    pch_cpu = sum(c for c, _, _ in pch_done)
    unit_cpu = sum(c for c, _, _ in unit_done)
    print(f"translation units: {len(picked)} of {len(units)} (every {opts.every}), precompiled headers: {len(pch)}")
    print(f"compile CPU (user+sys): units {unit_cpu:.0f} s, precompiled headers {pch_cpu:.0f} s")
    scale = len(units) / max(len(picked), 1)
    print(f"estimated whole-tree compile CPU: {unit_cpu * scale + pch_cpu:.0f} s ({(unit_cpu * scale + pch_cpu) / 60:.1f} min)")
    print(f"wall: {time.time() - start:.0f} s with {opts.jobs} jobs; load average now {os.getloadavg()[0]:.1f}")
    print("slowest:")
    for c, n, _ in sorted(unit_done, reverse=True)[:12]:
        print(f"  {c:6.1f} s  {n.split()[0]}")
    if failed:
        print(f"{len(failed)} commands failed", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
