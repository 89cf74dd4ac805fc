#!/usr/bin/env python3
"""The include rules of lib/: a folder includes only the folders it stands
on, and no two files of one folder include each other in a loop (a source
and the header of the same name count as one file).  Prints every breach and
exits 1 when there is one."""
import os
import re
import sys

# What each folder stands on, lowest first.  The writer's and the owner's
# side of the socket meet only in wire/; timer stands on base alone.
STANDS_ON = {
    "base": [],
    "platform": ["base"],
    "shm": ["base", "platform"],
    "registry": ["base", "platform", "shm"],
    "wire": ["base", "platform", "shm", "registry"],
    "writer": ["base", "platform", "shm", "registry", "wire"],
    "owner": ["base", "platform", "shm", "registry", "wire"],
    "exchange": ["base", "platform", "shm", "registry", "wire", "writer"],
    "attach": ["base", "platform", "shm", "registry", "wire", "writer", "owner", "exchange"],
    "timer": ["base"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def unit(path):
    return os.path.splitext(path)[0]


def main(lib):
    breaches = []
    edges = {}  # unit -> units of the same folder it includes
    for folder in sorted(os.listdir(lib)):
        here = os.path.join(lib, folder)
        if not os.path.isdir(here) or folder == "include":
            continue
        if folder not in STANDS_ON:
            breaches.append(f"lib/{folder}/ has no place in the layering (tests/layering/check_layering.py)")
            continue
        for name in sorted(os.listdir(here)):
            if not name.endswith((".h", ".cpp", ".h.in")):
                continue
            me = f"{folder}/{name}"
            with open(os.path.join(here, name), encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m or "/" not in m.group(1):
                        continue
                    target = m.group(1)
                    to = target.split("/", 1)[0]
                    if to == folder:
                        if unit(target) != unit(me):
                            edges.setdefault(unit(me), set()).add(unit(target))
                    elif to not in STANDS_ON[folder]:
                        breaches.append(f"lib/{me}:{number}: includes {target}, but {folder}/ does not stand on {to}/")

    # Loops between the files of one folder.
    state = {}

    def visit(u, path):
        state[u] = 1
        for v in sorted(edges.get(u, ())):
            if state.get(v) == 1:
                loop = path[path.index(v):] + [v]
                breaches.append("include loop: " + " -> ".join(loop))
            elif v not in state:
                visit(v, path + [v])
        state[u] = 2

    for u in sorted(edges):
        if u not in state:
            visit(u, [u])

    for b in breaches:
        print(b)
    return 1 if breaches else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..", "lib")))
