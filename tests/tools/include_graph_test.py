#!/usr/bin/env python3
"""The tree's include graph has no circle, and link/ reaches ai/ only through the player's entry.

A header and the source file of the same name are one unit (ai/plan_search.h and
ai/plan_search.cpp); unit A depends on unit B when a file of A includes a file of B. A circle
of such dependencies means neither unit can be understood, built or tested without the other.
Only the project's own includes count: quoted, named from the tree's root.

The link to the server speaks the wire; of the player it needs only the object that decides.
So only the files of LINK_INTO_AI include a file of ai/; any other header of link/ reaches
none, not even through other headers; any other source file of link/ includes none itself.

Usage: include_graph_test.py ROOT
Prints each circle found and each include of ai/ from link/ beyond LINK_INTO_AI, one a line,
and exits 1 if there is any; 2 on bad usage.
"""
import os
import re
import sys

SUFFIXES = (".h", ".cpp", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SKIP_DIRS = {"build", ".git", "node_modules"}


# The files of link/ that include ai/, with why.
LINK_INTO_AI = {
    "link/player.h": "the player's entry: the global AIControl that felsbot runs",
    "link/frame_step.h": "the frame step hands each decoded frame to AIControl::process",
}


def unit_of(path):
    return os.path.splitext(path)[0]


def read_includes(root):
    """File -> the project files it includes, for every file of the tree."""
    includes = {}
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("build"))
        for name in sorted(files):
            if not name.endswith(SUFFIXES):
                continue
            path = os.path.relpath(os.path.join(folder, name), root)
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                text = f.read()
            includes[path] = [i for i in INCLUDE.findall(text) if os.path.isfile(os.path.join(root, i))]
    return includes


def read_graph(includes):
    """Unit -> the set of units its files include (itself left out), from read_includes."""
    graph = {}
    for path, included in includes.items():
        edges = graph.setdefault(unit_of(path), set())
        edges.update(unit_of(i) for i in included)
        edges.discard(unit_of(path))
    return graph


def link_into_ai(includes, allowed):
    """Each way a file of link/ outside `allowed` reaches ai/: 'file -> ... -> ai/x.h'."""
    found = []
    for path in sorted(p for p in includes if p.startswith("link/") and p not in allowed):
        if path.endswith(".h"):
            # Every header it reaches, breadth first, with the chain that reached it.
            chains, queue = {path: [path]}, [path]
            while queue:
                at = queue.pop(0)
                for nxt in includes.get(at, ()):
                    if nxt not in chains:
                        chains[nxt] = chains[at] + [nxt]
                        queue.append(nxt)
            # Where the chain first enters ai/; what ai/ includes on from there is ai/'s own.
            found += [" -> ".join(c) for f, c in sorted(chains.items())
                      if f.startswith("ai/") and not c[-2].startswith("ai/")]
        else:
            found += [f"{path} -> {i}" for i in includes[path] if i.startswith("ai/")]
    return found


def circles(graph):
    """The strongly connected components of more than one unit (Tarjan, without recursion)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = 0
    for start in sorted(graph):
        if start in index:
            continue
        work = [(start, iter(sorted(graph.get(start, ()))))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, successors = work[-1]
            advanced = False
            for nxt in successors:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter
                    counter += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(graph.get(nxt, ())))))
                    advanced = True
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    found.append(sorted(component))
    return found


def self_test():
    """The search itself on small graphs: a chain, a circle of two, one of three beside a tail."""
    cases = [
        ({"a": {"b"}, "b": {"c"}, "c": set()}, []),
        ({"a": {"b"}, "b": {"a"}}, [["a", "b"]]),
        ({"a": {"b"}, "b": {"c"}, "c": {"a", "d"}, "d": set()}, [["a", "b", "c"]]),
    ]
    for graph, expected in cases:
        got = sorted(circles(graph))
        if got != expected:
            sys.exit(f"include_graph_test: circles({graph}) gave {got}, not {expected}")
    # The link rule: a header through another header, a source file directly, the allowed ones.
    includes = {
        "link/a.h": ["link/b.h"],
        "link/b.h": ["ai/ai.h"],
        "link/c.cpp": ["link/b.h", "ai/x.h"],
        "link/d.h": ["link/e.h"],
        "link/e.h": [],
        "ai/ai.h": ["link/e.h"],
        "ai/x.h": [],
    }
    got = link_into_ai(includes, {"link/b.h"})
    expected = ["link/a.h -> link/b.h -> ai/ai.h", "link/c.cpp -> ai/x.h"]
    if got != expected:
        sys.exit(f"include_graph_test: link_into_ai gave {got}, not {expected}")


def main(argv):
    if len(argv) != 2 or argv[1] in ("-h", "--help"):
        print(__doc__.strip(), file=sys.stderr if len(argv) != 2 else sys.stdout)
        return 0 if len(argv) == 2 else 2
    self_test()
    includes = read_includes(argv[1])
    found = circles(read_graph(includes))
    for component in found:
        print("include circle: " + " <-> ".join(component))
    beyond = link_into_ai(includes, LINK_INTO_AI)
    for chain in beyond:
        print("link/ includes ai/ beyond the player's entry: " + chain)
    missing = [f for f in sorted(LINK_INTO_AI) if not os.path.isfile(os.path.join(argv[1], f))]
    for f in missing:
        print(f"in LINK_INTO_AI but gone: {f}")
    return 1 if found or beyond or missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
