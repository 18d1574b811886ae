#!/usr/bin/env python3
"""The tree's include graph has no circle.

A header and the source file of the same name are one unit (ai/plan_search.h and
ai/plan_search.cpp); unit A depends on unit B when a file of A includes a file of B. A circle
of such dependencies means neither unit can be understood, built or tested without the other.
Only the project's own includes count: quoted, named from the tree's root.

Usage: include_graph_test.py ROOT
Prints each circle found, one a line, and exits 1 if there is any; 2 on bad usage.
"""
import os
import re
import sys

SUFFIXES = (".h", ".cpp", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SKIP_DIRS = {"build", ".git", "node_modules"}


def unit_of(path):
    return os.path.splitext(path)[0]


def read_graph(root):
    """Unit -> the set of units its files include (itself left out)."""
    graph = {}
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("build"))
        for name in sorted(files):
            if not name.endswith(SUFFIXES):
                continue
            path = os.path.relpath(os.path.join(folder, name), root)
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                text = f.read()
            edges = graph.setdefault(unit_of(path), set())
            for included in INCLUDE.findall(text):
                if os.path.isfile(os.path.join(root, included)):
                    edges.add(unit_of(included))
            edges.discard(unit_of(path))
    return graph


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


def main(argv):
    if len(argv) != 2 or argv[1] in ("-h", "--help"):
        print(__doc__.strip(), file=sys.stderr if len(argv) != 2 else sys.stdout)
        return 0 if len(argv) == 2 else 2
    self_test()
    found = circles(read_graph(argv[1]))
    for component in found:
        print("include circle: " + " <-> ".join(component))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
