#!/usr/bin/env python3
"""Run-time library symbols the firmware library needs.

Lists every symbol the library's archives (libjyb.a, libjyb_system.a) leave
undefined that neither the library nor the platform seam (platform/include/plat,
system/uart.h) provides: what the C library, libstdc++ or libgcc must supply.
With --kept FILE the list must be a subset of the kept list in that file: a new
run-time dependency fails the build until it is reviewed and added there.

Usage: runtime_symbols.py --nm arm-none-eabi-nm --source-dir DIR --kept docs/footprint.md ARCHIVE...
"""
import argparse
import collections
import glob
import os
import re
import subprocess
import sys

BEGIN = "<!-- run-time symbols: kept by hand -->"
END = "<!-- end of run-time symbols -->"


def platform_names(source_dir):
    names = set()
    headers = glob.glob(os.path.join(source_dir, "platform/include/plat/*.h"))
    headers.append(os.path.join(source_dir, "system/uart.h"))
    for h in headers:
        text = open(h).read()
        text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
        text = re.sub(r"//[^\n]*", " ", text)
        names.update(re.findall(r"\b([A-Za-z_]\w*)\s*\(", text))
        names.update(re.findall(r"\bextern\b[^;(]*?\b([A-Za-z_]\w*)\s*\[", text))
    return names


def demangle(nm, syms):
    cxxfilt = nm.replace("nm", "c++filt")
    try:
        out = subprocess.run([cxxfilt], input="\n".join(syms), capture_output=True, text=True, check=True).stdout
        return dict(zip(syms, out.splitlines()))
    except (OSError, subprocess.CalledProcessError):
        return {s: s for s in syms}


def read_kept(path):
    text = open(path).read()
    if BEGIN not in text:
        return None
    body = text.split(BEGIN, 1)[1].split(END, 1)[0]
    return set(re.findall(r"^\s*[-*]\s+`([^`]+)`", body, flags=re.M))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nm", default="arm-none-eabi-nm")
    ap.add_argument("--source-dir", required=True)
    ap.add_argument("--kept")
    ap.add_argument("archives", nargs="+")
    args = ap.parse_args()

    defined, undefined = set(), collections.defaultdict(set)
    for archive in args.archives:
        out = subprocess.run([args.nm, "-o", archive], capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            parts = line.split()
            if len(parts) < 2:
                continue
            member = parts[0].rsplit(":", 2)[-2] if parts[0].count(":") >= 2 else parts[0]
            if parts[-2] == "U":
                undefined[parts[-1]].add(member)
            elif len(parts) >= 3:
                defined.add(parts[-1])
    seam = platform_names(args.source_dir)
    needed = {s: objs for s, objs in undefined.items() if s not in defined and s not in seam}
    names = demangle(args.nm, sorted(needed))
    print(f"Run-time library symbols the library needs ({len(needed)}):")
    for s in sorted(needed):
        print(f"  {names[s]:<40} from {', '.join(sorted(needed[s]))}")
    if args.kept:
        kept = read_kept(args.kept)
        if kept is None:
            print(f"runtime symbols: no kept list in {args.kept}", file=sys.stderr)
            return 1
        new = sorted(names[s] for s in needed if names[s] not in kept)
        gone = sorted(kept - {names[s] for s in needed})
        if gone:
            print("no longer needed (remove from the kept list): " + ", ".join(gone))
        if new:
            print("runtime symbols: new run-time dependencies, not in the kept list of "
                  f"{args.kept}: " + ", ".join(new), file=sys.stderr)
            return 1
        print("runtime symbols: all in the kept list")
    return 0


if __name__ == "__main__":
    sys.exit(main())
