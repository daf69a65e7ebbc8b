#!/usr/bin/env python3
"""The layer rule: code includes and calls only its own layer and those below it.

    check_layers.py includes ROOT [STAMP]
        every quoted include of runtime/, src/ and include/ resolves to a file of the
        same layer or a lower one (a quoted include is looked up beside the including
        file first, then in src/, include/ and runtime/include/, as the compiler does).
        No file of crypto, rudp or link reaches the core's control (CoreGlobalCtrlBase.h),
        directly or through other headers: they use what the core lent them
        (CoreServices.h). The folders of src/link/ (and its top, ".") include each
        other without a cycle. Writes STAMP when it passes, so the build can depend on it.
    check_layers.py calls LAYER=OBJECT... ...
        no object file of a layer needs a symbol that only a higher layer defines.

Layers, lowest first; crypto and rudp are side by side and may not use each other.
"""
import os
import re
import subprocess
import sys

RANK = {"runtime": 0, "log": 1, "core": 2, "crypto": 3, "rudp": 3, "link": 4, "alarm": 5, "exports": 6}

# The host-facing headers of include/ belong to the layer that serves them.
HEADER_LAYER = {
    "include/kavrin/CryptoProvider.h": "crypto",
    "include/kavrin/SSLTransInterface.h": "crypto",
    "include/MIRP_AMS_API.h": "alarm",
    "include/MIRP_AMS_DurnoRecords.h": "alarm",
}


def layer_of(rel):
    rel = rel.replace(os.sep, "/")
    if rel in HEADER_LAYER:
        return HEADER_LAYER[rel]
    if rel == "src/alarm/AlarmExports.cpp":
        return "exports"
    for prefix, layer in (("runtime/", "runtime"), ("src/Module/Log/", "log"), ("src/crypto/", "crypto"),
                          ("src/rudp/", "rudp"), ("src/link/", "link"), ("src/alarm/", "alarm"),
                          ("src/Base/", "alarm"), ("include/kavrin/", "core")):
        if rel.startswith(prefix):
            return layer
    if rel.startswith("src/") and "/" not in rel[4:]:
        return "core"
    return None


def allowed(src_layer, dst_layer):
    if src_layer == dst_layer:
        return True
    return RANK[dst_layer] < RANK[src_layer]


INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')

# Core headers only the core (and the alarm service's own control above it) may include.
CORE_PRIVATE = {"src/CoreGlobalCtrlBase.h"}
CORE_PRIVATE_BARRED = {"crypto", "rudp", "link"}


def include_graph(root):
    """{file: [(line number, included file)]} over every quoted include that resolves."""
    search = [os.path.join(root, d) for d in ("src", "include", "runtime/include")]
    graph = {}
    for top in ("runtime", "src", "include"):
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith((".cpp", ".c", ".h")):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                edges = graph.setdefault(rel, [])
                with open(path, errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        for base in [dirpath] + search:
                            target = os.path.normpath(os.path.join(base, m.group(1)))
                            if os.path.isfile(target):
                                break
                        else:
                            continue  # a system or generated header
                        edges.append((number, os.path.relpath(target, root).replace(os.sep, "/")))
    return graph


def reaches_private(graph, start):
    """The chain of includes from start to a core-private header, or None."""
    seen = {start}
    stack = [(start, [start])]
    while stack:
        node, chain = stack.pop()
        for _, target in graph.get(node, ()):
            if target in CORE_PRIVATE:
                return chain + [target]
            if target not in seen:
                seen.add(target)
                stack.append((target, chain + [target]))
    return None


def link_folder(rel):
    """The folder of src/link/ a file belongs to ("." for the top), or None."""
    if not rel.startswith("src/link/"):
        return None
    rest = rel[len("src/link/"):]
    return rest.split("/")[0] if "/" in rest else "."


def folder_cycles(graph):
    """Cycles between the folders of src/link/: one report line per strongly connected
    group of folders, with an include for each arrow inside it."""
    arrows = {}
    for rel, edges in graph.items():
        src = link_folder(rel)
        if src is None:
            continue
        for number, target in edges:
            dst = link_folder(target)
            if dst is not None and dst != src:
                arrows.setdefault((src, dst), f"{rel}:{number}")
    after = {}
    for src, dst in arrows:
        after.setdefault(src, set()).add(dst)
        after.setdefault(dst, set())
    # Tarjan's strongly connected components, iteratively.
    index, low, on_stack, stack, groups = {}, {}, set(), [], []
    for start in sorted(after):
        if start in index:
            continue
        work = [(start, iter(sorted(after[start])))]
        index[start] = low[start] = len(index)
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is None:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[node])
                if low[node] == index[node]:
                    group = []
                    while True:
                        top = stack.pop()
                        on_stack.discard(top)
                        group.append(top)
                        if top == node:
                            break
                    if len(group) > 1:
                        groups.append(sorted(group))
            elif child not in index:
                index[child] = low[child] = len(index)
                stack.append(child)
                on_stack.add(child)
                work.append((child, iter(sorted(after[child]))))
            elif child in on_stack:
                low[node] = min(low[node], index[child])
    bad = []
    for group in groups:
        inside = [f"{a} -> {b} ({arrows[(a, b)]})" for (a, b) in sorted(arrows) if a in group and b in group]
        bad.append(f"link folders in a cycle ({', '.join(group)}): " + "; ".join(inside))
    return bad


def check_includes(root):
    graph = include_graph(root)
    bad = []
    for rel in sorted(graph):
        src_layer = layer_of(rel)
        if src_layer is None:
            continue
        for number, target in graph[rel]:
            dst_layer = layer_of(target)
            if dst_layer is not None and not allowed(src_layer, dst_layer):
                bad.append(f"{rel}:{number}: {src_layer} includes {dst_layer} ({target})")
        if src_layer in CORE_PRIVATE_BARRED:
            chain = reaches_private(graph, rel)
            if chain:
                bad.append(f"{rel}: {src_layer} reaches the core's control ({' -> '.join(chain[1:])})")
    return bad + folder_cycles(graph)


def symbols(obj):
    # Mangled names hold no spaces: "name type [value size]".
    out = subprocess.run(["nm", "--format=posix", obj], check=True, capture_output=True, text=True).stdout
    defined, undefined = set(), set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 2:
            continue
        name, kind = parts[0], parts[1]
        if kind == "U":
            undefined.add(name)
        elif kind not in ("w", "v"):
            defined.add(name)
    return defined, undefined


def check_calls(args):
    objects = {}
    for arg in args:
        layer, _, path = arg.partition("=")
        for obj in path.split(";"):
            if obj:
                objects.setdefault(layer, []).append(obj)
    owner = {}
    needs = []
    for layer, objs in objects.items():
        for obj in objs:
            defined, undefined = symbols(obj)
            for name in defined:
                owner.setdefault(name, set()).add(layer)
            needs.append((layer, obj, undefined))
    bad = []
    for layer, obj, undefined in needs:
        for name in sorted(undefined):
            layers = owner.get(name)
            if layers and not any(allowed(layer, other) for other in layers):
                bad.append(f"{os.path.basename(obj)} ({layer}) calls {name} of {'/'.join(sorted(layers))}")
    return bad


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "includes":
        bad = check_includes(sys.argv[2])
        what = "upward includes"
    elif len(sys.argv) >= 3 and sys.argv[1] == "calls":
        bad = check_calls(sys.argv[2:])
        what = "upward calls"
    else:
        print(__doc__)
        return 2
    if bad:
        print(f"{what} ({len(bad)}):")
        text = "\n".join(bad)
        try:
            text = subprocess.run(["c++filt"], input=text, check=True, capture_output=True, text=True).stdout
        except OSError:
            pass
        print(text.rstrip())
        return 1
    if sys.argv[1] == "includes" and len(sys.argv) > 3:
        with open(sys.argv[3], "w") as f:
            f.write("layers ok\n")
    print(f"no {what}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
