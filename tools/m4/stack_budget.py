#!/usr/bin/env python3
"""Worst-case stack of the library's three tasks on the Cortex-M4.

Reads GCC's call graphs with stack use (-fcallgraph-info=su, one .ci file per
object) of the library and the system modules, walks the call tree of each
task body of the task table (TaskCode_Manager, TaskCode_Transfer,
TaskCode_DSCtrl) and adds, for every path, the frames of the functions on it.
Calls through pointers are bounded by the table INDIRECT below (each names the
functions that can be reached there); calls into the platform and the C library
by the budgets of EXTERNAL (the port must stay within them); recursion by
RECURSION. A call that none of these bounds fails the check. The kernel's
interrupt frame is added to each worst case, and the check fails when a task
passes 75 % of its stack (2048 words).

Usage: stack_budget.py [--limit-percent 75] DIR...   (DIRs are searched for *.ci)
"""
import argparse
import glob
import os
import re
import sys

STACK_WORDS = 2048
TASKS = ("TaskCode_Manager", "TaskCode_Transfer", "TaskCode_DSCtrl")

# Cortex-M4F under a FreeRTOS-style kernel: the hardware's extended exception
# frame (8 core + 18 FPU words) plus what the kernel's context switch pushes
# on the task's stack (r4-r11, lr, s16-s31: 25 words).
INTERRUPT_FRAME = (8 + 18 + 25) * 4

# Calls through pointers: caller (regex on the node title) -> (targets as
# regexes on node titles, or a byte budget for code outside the library; why).
APP_CALLBACK_BUDGET = 512
INDIRECT = [
    (r"aes_modes\.cpp:.*(update|padded_enc_final|padded_dec_final)E",
     [r"aes_modes\.cpp:_ZN12_GLOBAL__N_1\d+(ecb_enc|ecb_dec|cbc_enc|cbc_dec|ofb|cfb_enc|cfb_dec)E"],
     "the one-block step of the context's mode"),
    (r"^AES_(Enc|Dec)Update$", [r"^(ECB|CBC|OFB|CFB)_(Enc|Dec)Update$"], "the mode table's update steps"),
    (r"^AES_(Enc|Dec)Final$", [r"^(ECB|CBC|OFB|CFB)_(Enc|Dec)Final$"], "the mode table's final steps"),
    (r"^OPP_Manager_Loop$", [r"^NetCfgResultBroadcast$"],
     "the broadcast callback: only the login machine registers one"),
    (r"^OPP_Manager_(Recv|SetEvent)$", APP_CALLBACK_BUDGET,
     "the application's receive and event callbacks (the application keeps within this budget)"),
    (r"http_client\.cpp:.*deliverE",
     [r"^OPP_Profile_DownLoadCallback$", r"ota\.cpp:.*write_chunkE", r"mod_ota\.cpp:.*(write|chunk)"],
     "the download's data sink: profile, firmware or module upgrade"),
    (r"mod_ota\.cpp:.*discardE|^OPP_MOD_OTA_Loop$", APP_CALLBACK_BUDGET,
     "a registered module's image callback (the application keeps within this budget)"),
]

# Budgets in bytes for calls that leave the library, by name (regex).
EXTERNAL = [
    (r"^(x|v|pv|pc)(Task|Queue|Port)\w+$", 128, "kernel calls"),
    (r"^(snprintf|vsnprintf)$", 1024, "C library formatting (newlib's vfprintf)"),
    (r"^rtl_(v?printf|sprintf)$", 1024, "the SDK console"),
    (r"^(mem(chr|cmp|cpy|move|set)|str(cmp|ncmp|len))$", 32, "C library string routines"),
    (r"^__aeabi_\w+$", 32, "libgcc helpers"),
    (r"^__errno$", 8, "errno"),
    (r"(^|:)_ZNSt\w+$", 32, "C++ library inline code (string_view)"),
    (r"^lwip_\w+$|^ipaddr_\w+$", 512, "lwIP socket calls"),
    (r"^(wifi|wext)_\w+$|^LwIP_\w+$|^dhcps_\w+$|^netif_set_addr$|^DelayMs$", 1024, "Wi-Fi driver and DHCP"),
    (r"^HAL_UART_\w+$|^flash_chip_\w+$|^(gtimer|pwmout|watchdog)_\w+$|^sys_jtag_off$|^ota_platform_\w+$",
     256, "board drivers"),
]

# Recursion: a function of the cycle (regex) -> the deepest nesting the code
# allows, and why. The cycle's frames count that many times.
RECURSION = [
    (r"json_tree\.cpp:.*Parser(5value|7members)E", 33,
     "the JSON parser's value/members recursion stops at kMaxDepth (32) nested levels"),
    (r"^_ZN3jyb12cJSON_DeleteEPNS_5cJSONE$", 33,
     "cJSON_Delete frees a tree the parser built, at most 33 levels deep"),
    (r"^_ZN3jyb10log_printfEPKcz$", 2,
     "HAL_OS_BlockSemaphoreTake logs through log_printf only for a semaphore other than the console's, "
     "and the console guard takes only the console's: log_printf nests once"),
]


def load(dirs):
    frames, edges, names = {}, {}, {}
    for d in dirs:
        for path in glob.glob(os.path.join(d, "**", "*.ci"), recursive=True):
            text = open(path).read()
            for m in re.finditer(r'node: \{ title: "([^"]+)" label: "((?:[^"\\]|\\.)*)"', text):
                title, label = m.group(1), m.group(2)
                first = label.split("\\n")[0]
                if len(first) > 2:  # GCC labels some variadic functions ")"
                    names.setdefault(title, first)
                s = re.search(r"\\n(\d+) bytes \((static|dynamic|dynamic,bounded)\)", label)
                if s:
                    if s.group(2) == "dynamic":
                        sys.exit(f"stack: {title} has a frame of unbounded size")
                    frames[title] = max(frames.get(title, 0), int(s.group(1)))
            for m in re.finditer(r'edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)"', text):
                edges.setdefault(m.group(1), set()).add(m.group(2))
    return frames, edges, names


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--limit-percent", type=float, default=75.0)
    ap.add_argument("dirs", nargs="+")
    args = ap.parse_args()
    frames, edges, names = load(args.dirs)
    if not frames:
        sys.exit("stack: no call graph found (-fcallgraph-info=su)")

    problems = []
    used_rules = {}

    def resolve_indirect(caller):
        for pattern, targets, why in INDIRECT:
            if re.search(pattern, caller):
                used_rules[pattern] = why
                if isinstance(targets, int):
                    return [], targets
                found = [t for t in frames if any(re.search(p, t) for p in targets)]
                if not found:
                    problems.append(f"{caller}: no function matches the targets of its call through a pointer")
                return found, 0
        problems.append(f"{caller}: call through a pointer that no INDIRECT rule bounds")
        return [], 0

    def external(name):
        for pattern, budget, why in EXTERNAL:
            if re.search(pattern, name):
                used_rules[pattern] = why
                return budget
        return None

    def canonical(name):
        """The node that defines name: complete-object constructors and
        destructors (C1, D1) are aliases of the base-object ones (C2, D2)."""
        tries = [name, re.sub(r"C1E", "C2E", name), re.sub(r"D1E", "D2E", name)]
        tries += [t.split(":", 1)[1] for t in tries if ".cpp:" in t]
        for t in tries:
            if t in frames:
                return t
        return name

    memo = {}
    on_path = []

    def recursion_bound(cycle):
        for pattern, depth, why in RECURSION:
            if any(re.search(pattern, f) for f in cycle):
                used_rules[pattern] = f"{why}: {depth} levels"
                return depth
        return None

    def worst(f):
        """(bytes, path) of the deepest call chain from f."""
        if f in memo:
            return memo[f]
        if f in on_path:
            cycle = on_path[on_path.index(f):]
            depth = recursion_bound(cycle)
            if depth is None:
                problems.append("recursion not bounded: " + " -> ".join(cycle + [f]))
                return 0, []
            # The cycle again depth - 1 times, then the deepest branch out of it.
            branch = 0
            for g in cycle:
                for callee in edges.get(g, ()):
                    c = canonical(callee)
                    if c not in cycle and c != "__indirect_call":
                        branch = max(branch, worst(c)[0])
            cycle_bytes = sum(frames[g] for g in cycle)
            return (depth - 1) * cycle_bytes + branch, [f"(recursion: {len(cycle)} function(s) x {depth - 1} more levels)"]
        if f not in frames:
            b = external(f)
            if b is None:
                problems.append(f"{f}: called, but neither defined in the library nor given a budget")
                b = 0
            memo[f] = (b, [f"{f} (budget {b})"])
            return memo[f]
        on_path.append(f)
        best, best_path = 0, []
        for callee in sorted(edges.get(f, ())):
            if callee == "__indirect_call":
                targets, budget = resolve_indirect(f)
                if budget > best:
                    best, best_path = budget, [f"(callback, budget {budget})"]
                for t in targets:
                    b, p = worst(t)
                    if b > best:
                        best, best_path = b, ["(through a pointer)"] + p
                continue
            b, p = worst(canonical(callee))
            if b > best:
                best, best_path = b, p
        on_path.pop()
        memo[f] = (frames[f] + best, [f"{names.get(f, f)} ({frames[f]})"] + best_path)
        return memo[f]

    limit = STACK_WORDS * 4 * args.limit_percent / 100.0
    rows = []
    for task in TASKS:
        if task not in frames:
            problems.append(f"{task}: not found in the call graph")
            continue
        b, path = worst(task)
        rows.append((task, b, path))

    print(f"Stack budgets on the Cortex-M4 (task stacks {STACK_WORDS} words = {STACK_WORDS * 4} bytes; "
          f"limit {args.limit_percent:.0f} % = {int(limit)} bytes):")
    print(f"| task | call tree | + interrupt frame | total | of the stack |")
    print(f"|---|---:|---:|---:|---:|")
    failed = False
    for task, b, path in rows:
        total = b + INTERRUPT_FRAME
        pct = 100.0 * total / (STACK_WORDS * 4)
        print(f"| {task} | {b} | {INTERRUPT_FRAME} | {total} | {pct:.1f} % |")
        if total > limit:
            failed = True
    for task, b, path in rows:
        print(f"\ndeepest path of {task} (frame bytes):")
        for step in path:
            print(f"  {step}")
    print("\nbounds used for calls the call graph cannot follow:")
    for pattern, why in sorted(used_rules.items(), key=lambda x: x[1]):
        budget = next((b for p, b, w in EXTERNAL if p == pattern), None)
        if budget is None:
            budget = next((t if isinstance(t, int) else None for p, t, w in INDIRECT if p == pattern), None)
        followed = any(p == pattern for p, t, w in INDIRECT)
        print(f"  {why}" + (f": {budget} bytes" if budget is not None else (": targets followed" if followed else "")))
    if problems:
        print("\nstack: calls that could not be bounded:", file=sys.stderr)
        for p in sorted(set(problems)):
            print("  " + p, file=sys.stderr)
        return 1
    if failed:
        print(f"stack: a task passes {args.limit_percent:.0f} % of its stack", file=sys.stderr)
        return 1
    print(f"stack: every task within {args.limit_percent:.0f} % of its stack")
    return 0


if __name__ == "__main__":
    sys.exit(main())
