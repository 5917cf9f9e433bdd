#!/usr/bin/env python3
"""Checks the library's folder dependencies: which folders of src/ventrel/ each folder's
files include. Fails, naming them, on a cycle between folders and on any difference from
the table under "What depends on what" in ARCHITECTURE.md (a row per folder: its name,
then the folders it uses, or "nothing of ours"; words in parentheses are remarks). Any
directory works as the current one."""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
LIBRARY = ROOT / "src" / "ventrel"
INCLUDE = re.compile(r'^\s*#\s*include\s+"ventrel/([a-z_]+)/', re.M)


def folder_graph():
    graph = {}
    for folder in sorted(p for p in LIBRARY.iterdir() if p.is_dir()):
        uses = set()
        for source in folder.rglob("*"):
            if source.suffix in (".hpp", ".cpp"):
                uses.update(INCLUDE.findall(source.read_text(encoding="utf-8")))
        uses.discard(folder.name)
        graph[folder.name] = uses
    return graph


def cycles(graph):
    """Every strongly connected group of more than one folder (Tarjan)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = [0]

    def visit(node):
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        for used in sorted(graph.get(node, ())):
            if used not in index:
                visit(used)
                low[node] = min(low[node], low[used])
            elif used in on_stack:
                low[node] = min(low[node], index[used])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1:
                found.append(sorted(group))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return found


def cycle_path(graph, group):
    """A shortest path from the group's first folder back to itself, through the group."""
    start, members = group[0], set(group)
    paths = {used: [start, used] for used in sorted(graph[start] & members)}
    frontier = list(paths)
    while start not in paths:
        node = frontier.pop(0)
        for used in sorted(graph[node] & members):
            if used not in paths:
                paths[used] = paths[node] + [used]
                frontier.append(used)
    return paths[start]


def documented():
    text = (ROOT / "ARCHITECTURE.md").read_text(encoding="utf-8")
    section = text.split("## What depends on what", 1)[1].split("\n## ", 1)[0]
    table = {}
    for line in section.splitlines():
        match = re.match(r"^    ([a-z_]+)\s{2,}(.*)$", line)
        if not match or not (LIBRARY / match.group(1)).is_dir():
            continue
        rest = match.group(2)
        table[match.group(1)] = (
            set() if rest.startswith("nothing of ours") else set(re.findall(r"[a-z_]+", rest.split("(")[0]))
        )
    return table


def main():
    graph = folder_graph()
    problems = []
    for group in cycles(graph):
        problems.append("include cycle between folders: " + " -> ".join(cycle_path(graph, group)))
    table = documented()
    for folder, uses in graph.items():
        if folder not in table:
            problems.append(f"ARCHITECTURE.md has no row for {folder}/ (it uses {' '.join(sorted(uses)) or 'nothing of ours'})")
            continue
        if table[folder] != uses:
            missing = sorted(uses - table[folder])
            extra = sorted(table[folder] - uses)
            detail = []
            if missing:
                detail.append("also uses " + " ".join(missing))
            if extra:
                detail.append("no longer uses " + " ".join(extra))
            problems.append(f"ARCHITECTURE.md's row for {folder}/ is wrong: it " + "; ".join(detail))
    for problem in problems:
        print("include graph: " + problem, file=sys.stderr)
    if problems:
        return 1
    print(f"include graph: {len(graph)} folders, no cycle, ARCHITECTURE.md matches the includes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
