#!/usr/bin/env python3
"""Prints the benchmark table that bench/run shows, from the raw results it
leaves in one directory (Google Benchmark JSON, callgrind files, the
end-to-end and allocation counts), and writes it to table.md there.

    table.py OUT_DIR MACHINE LOAD_BEFORE LOAD_AFTER [BUILD]

BUILD says which build was measured (bench/run passes it).
"""
import glob, json, math, os, sys, time

out, machine, load_before, load_after = sys.argv[1:5]
built = sys.argv[5] if len(sys.argv) > 5 else "not given"

def medians(path):
    found = {}
    if not os.path.exists(path):
        return found
    for b in json.load(open(path))["benchmarks"]:
        if b.get("run_type") != "aggregate" or b.get("aggregate_name") != "median":
            continue
        unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
        name = "/".join(p for p in b["run_name"].split("/") if p != "manual_time" and not p.startswith("iterations:"))
        found[name] = b["real_time"] * unit
    return found

times = medians(os.path.join(out, "time.json"))
# The same input writes with the delivery-counter segment attached.
times_health = medians(os.path.join(out, "time_health.json"))

counts = {}
for f in glob.glob(os.path.join(out, "cg", "*")):
    desc, total = None, None
    with open(f, errors="replace") as fh:
        for line in fh:
            if line.startswith("desc: Trigger: Client Request: op="):
                desc = line.split("op=", 1)[1].strip()
            elif line.startswith("totals:"):
                total = int(line.split()[1])
            elif line.startswith("summary:") and total is None:
                total = int(line.split()[1])
    if desc and total is not None:
        name, n = desc.rsplit(";n=", 1)
        counts[name] = total / int(n)

kv = {}
for f in ("e2e.txt", "alloc.txt"):
    for line in open(os.path.join(out, f)):
        k, v = line.split()
        kv[k] = float(v)

def ft(s):
    if s is None: return "—"
    if s < 1e-6: return f"{s * 1e9:.0f} ns"
    if s < 1e-3: return f"{s * 1e6:.3g} µs"
    return f"{s * 1e3:.3g} ms"

def fi(n):
    return "—" if n is None else f"{n:,.0f}"

def fr(r):
    return "—" if r is None else f"{r:.2f}x"

def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b

rows = []
def row(op, size, lt, flt, li, fli, budget="—", within_budget="—", fmt=ft, tr=None):
    rows.append((op, size, fmt(lt), fmt(flt), fr(tr if tr is not None else ratio(lt, flt)),
                 fi(li), fi(fli), fr(ratio(li, fli)), budget, within_budget))

def verdict(*checks):
    ok = [c for c in checks if c is not None]
    return "—" if not ok else ("yes" if all(ok) else "**no**")

def within(r, limit):
    return None if r is None else r <= limit

def speedup_text(per_byte, per_call):
    r = ratio(per_byte, per_call)
    return "—" if r is None else f"{r:.1f}x faster than per-byte"

# A per-call row beside its per-byte row: its own floor, and how much faster
# than the per-byte operation it is (time); budgets for the 4096-byte rows
# (bench/RESULTS.md says why each budget is what it is).
def per_call_row(lib, floor, per_byte_time, label, size, with_budget):
    lt, flt = times.get(lib), times.get(floor)
    li, fli = counts.get(lib), counts.get(floor)
    fast = speedup_text(per_byte_time, lt)
    if with_budget:
        r = ratio(per_byte_time, lt)
        row(label, size, lt, flt, li, fli, f"≥5x faster than per-byte ({fast.split()[0]}), ≤1.2x time",
            verdict(None if r is None else r >= 5, within(ratio(lt, flt), 1.2)))
    else:
        row(label, size, lt, flt, li, fli, fast)

for ev, label, flabel in (("noevent", "inputMemWrite, no event (dest. ranges in mode 0, reported once)", ""),
                          ("event", "inputMemWrite with its event (mode 2, owner in another process)", "")):
    for size in (8, 64, 512, 4096):
        lt, flt = times.get(f"write/lib/{ev}/{size}"), times.get(f"write/floor/{ev}/{size}")
        li, fli = counts.get(f"write/lib/{ev}/{size}"), counts.get(f"write/floor/{ev}/{size}")
        row(label, f"{size} B", lt, flt, li, fli, "≤1.25x time, ≤1.2x instr",
            verdict(within(ratio(lt, flt), 1.25), within(ratio(li, fli), 1.2)))
        if size >= 512:
            per_call_row(f"write/lib_call/{ev}/{size}", f"write/floor_call/{ev}/{size}", lt,
                         "  same, per-call clock (floor: one reading per call)", f"{size} B", size == 4096)

for ev, label in (("noevent", "inputMemWrite, no event, delivery counters on (floor: counters off)"),
                  ("event", "inputMemWrite with its event, delivery counters on (floor: counters off)")):
    for size in (8, 4096):
        ht, t = times_health.get(f"write/lib/{ev}/{size}"), times.get(f"write/lib/{ev}/{size}")
        row(label, f"{size} B", ht, t, None, None, "within noise, ≤1.05x time", verdict(within(ratio(ht, t), 1.05)))

li = counts.get("e2e/lib/A", 0) + counts.get("e2e/lib/B", 0) or None
fli = counts.get("e2e/floor/A", 0) + counts.get("e2e/floor/B", 0) or None
lm, fm = kv["latency_lib_median_ns"] * 1e-9, kv["latency_floor_median_ns"] * 1e-9
row("event latency A→B, median (instr: A + B per event)", "8 B", lm, fm, li, fli, "≤1.1x time",
    verdict(within(ratio(lm, fm), 1.1)))
lp, fp = kv["latency_lib_p99_ns"] * 1e-9, kv["latency_floor_p99_ns"] * 1e-9
row("event latency A→B, 99th percentile", "8 B", lp, fp, None, None, "≤1.1x time",
    verdict(within(ratio(lp, fp), 1.1)))
rl, rf = kv["rate_lib_per_s"], kv["rate_floor_per_s"]
row("events per second sustained (ratio: floor / library)", "8 B", rl, rf, None, None, "≤1.1x",
    verdict(within(rf / rl, 1.1)), fmt=lambda r: f"{r:,.0f}/s", tr=rf / rl)

lt, flt = times.get("read/lib/plain/4096"), times.get("read/floor/plain/4096")
li, fli = counts.get("read/lib/plain/4096"), counts.get("read/floor/plain/4096")
row("outputMemRead, unsupervised (floor: memcpy)", "4096 B", lt, flt, li, fli, "≤1.5x",
    verdict(within(ratio(lt, flt), 1.5), within(ratio(li, fli), 1.5)))
lt, flt = times.get("read/lib/supervised/4096"), times.get("read/floor/supervised/4096")
li, fli = counts.get("read/lib/supervised/4096"), counts.get("read/floor/supervised/4096")
row("outputMemRead, supervised, none expired (floor: clock + copy per byte)", "4096 B", lt, flt, li, fli,
    "≤1.2x instr", verdict(within(ratio(li, fli), 1.2)))
per_call_row("read/lib_call/supervised/4096", "read/floor_call/supervised/4096", lt,
             "  same, per-call clock (floor: one reading, supervision test and copy per byte)", "4096 B", True)

aw, ao = int(kv["alloc_writer"]), int(kv["alloc_owner"])
rows.append((f"heap allocations in {int(kv['alloc_writes']):,} writes after warm-up (writer / owner)",
             "8…4096 B", f"{aw} / {ao}", "—", "—", "—", "—", "—", "0", "yes" if aw == 0 and ao == 0 else "**no**"))

def growth(prefix, small, big, what):
    a, b = times.get(f"{prefix}/{small}"), times.get(f"{prefix}/{big}")
    if not a or not b: return "—"
    e = math.log(b / a) / math.log(big / small)
    kind = "linear" if e < 1.3 else ("quadratic" if e > 1.7 else "between linear and quadratic")
    return f"×{b / a:.1f} for {big // small}× {what}: {kind} (n^{e:.1f})"

for prefix, label in (("register", "register_mem_out of n ranges of 2 B (4096 cover 8192 bytes)"),
                      ("unregister", "unregister_mem_out of all n, one key each"),
                      ("unregister_onekey", "unregister_mem_out of all n, one key for all")):
    g = growth(prefix, 1024, 4096, "ranges")
    for n in (1024, 4096):
        rows.append((label, f"n = {n}", ft(times.get(f"{prefix}/{n}")), "—", "—",
                     fi(counts.get(f"{prefix}/{n}")), "—", "—", g if n == 4096 else "—", "—"))

# The registry must grow linearly in every order: four times the ranges in
# at most five times the time and the instructions.
for prefix, label in (("register_1b", "register_mem_out of n ranges of 1 B, ascending"),
                      ("register_1b_desc", "register_mem_out of n ranges of 1 B, descending"),
                      ("register_1b_rand", "register_mem_out of n ranges of 1 B, random order"),
                      ("unregister_1b", "unregister_mem_out of the ascending n, one key each")):
    a, b = times.get(f"{prefix}/1024"), times.get(f"{prefix}/4096")
    ia, ib = counts.get(f"{prefix}/1024"), counts.get(f"{prefix}/4096")
    within_budget = "—" if not a or not b else ("yes" if b <= 5 * a and (not ia or not ib or ib <= 5 * ia) else "**no**")
    instr = f"; instr ×{ib / ia:.1f}" if ia and ib else ""
    rows.append((label, "n = 1024", ft(a), "—", "—", fi(ia), "—", "—", "—", "—"))
    rows.append((label, "n = 4096", ft(b), "—", "—", fi(ib), "—", "—",
                 "≤5x for 4x ranges; " + growth(prefix, 1024, 4096, "ranges") + instr, within_budget))

t1, t1024 = times.get("entries/lib/1"), times.get("entries/lib/1024")
per_entry = (t1024 - t1) / 1023 if t1 and t1024 else None
for m in (1, 64, 1024):
    lt, flt = times.get(f"entries/lib/{m}"), times.get(f"entries/floor/{m}")
    li, fli = counts.get(f"entries/lib/{m}"), counts.get(f"entries/floor/{m}")
    note = f"linear: +{ft(per_entry)} per matching entry" if m == 1024 and per_entry else "—"
    row("inputMemWrite of 4 B through m of 1024 entries matching (no event)", f"m = {m}", lt, flt, li, fli, note)

head = ("Operation", "Size", "Library", "Floor", "Ratio", "Library instr", "Floor instr", "Ratio",
        "Budget / growth", "Within budget")
lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
lines += ["| " + " | ".join(r) + " |" for r in rows]
stamp = time.strftime("%Y-%m-%d %H:%M %Z")
text = (f"Run of {stamp} on {machine}; load average {load_before} before, {load_after} after.\n"
        f"Build measured: {built}.\n\n"
        + "\n".join(lines) + "\n")
open(os.path.join(out, "table.md"), "w").write(text)
print(text)
