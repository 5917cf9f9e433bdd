#!/usr/bin/env python3
"""Writes a generated site of 10,000 question documents (the shape content_bench uses):
site.yaml, aggregates.yaml and questions/ under the given directory. With --empty, the same
site with no question at all.
    bench/site_gen.py DIR [--empty]"""
import os
import sys

SECTIONS, SUBSECTIONS, PAGES_PER_DIR = 20, 10, 49  # plus one dynamic page per directory


def page(s, d, p):
    text = f"name: Page {s}-{d}-{p}\n" \
           "description: A generated page with a few alternatives and features.\n"
    if p % 7 == 0:
        text += "followup: false\n"
    text += (
        "alternatives:\n"
        f"  - name: Next\n    action: p{(p + 1) % PAGES_PER_DIR}\n"
        "    consequence: [one, two]\n"
        "  - name: Record\n    record_as: orders\n"
        "    self_transition: {bucket: orders, to: cancelled, label: Cancel}\n"
        "    features:\n"
        "      - name: Desk\n        color: blue\n"
        "        resource:\n          source: {kind: kv, bucket: orders}\n"
        "          requires_group: staff\n          jq: '[.[] | .state]'\n"
        "          transitions:\n            - {from: open, to: confirmed, label: Confirm}\n"
        "            - {from: confirmed, to: shipped, label: Ship}\n"
        "        requirements:\n          - name: email\n            label: E-mail\n"
        "          - name: pick\n            type: select\n"
        "            resource: {source: [gitea_releases, acme, tool], public: true}\n"
        "          - name: size\n            bind: {field: pick, resource: {source: {kind: url, "
        "url: 'https://api.example/{x}'}}}\n"
        f"  - name: Detail\n    action: '/s{s}/d{d}/{{item.slug}}'\n")
    return text


def main():
    root = sys.argv[1]
    empty = "--empty" in sys.argv[2:]
    questions = os.path.join(root, "questions")
    os.makedirs(questions, exist_ok=True)
    with open(os.path.join(root, "aggregates.yaml"), "w") as f:
        f.write("aggregates:\n  - bucket: orders\n    initial: open\n    states:\n"
                "      open: {event: placed}\n      confirmed: {event: confirmed}\n"
                "      shipped: {event: shipped}\n      cancelled: {event: cancelled}\n"
                "    transitions:\n      open: [confirmed, cancelled]\n"
                "      confirmed: [shipped, cancelled]\n")
    with open(os.path.join(root, "site.yaml"), "w") as f:
        f.write("title: Bench\n")
    if empty:
        return
    with open(os.path.join(questions, "_section.yaml"), "w") as f:
        f.write("requires_chain: /s0/d0/p0\n")
    for s in range(SECTIONS):
        for d in range(SUBSECTIONS):
            sub = os.path.join(questions, f"s{s}", f"d{d}")
            os.makedirs(sub, exist_ok=True)
            with open(os.path.join(sub, "_section.yaml"), "w") as f:
                f.write("qualifies: members\nresponsible: {name: R, contact: r}\n")
            with open(os.path.join(sub, "[slug].yaml"), "w") as f:
                f.write("name: Detail\nalternatives:\n  - name: Back\n    action: p0\n")
            for p in range(PAGES_PER_DIR):
                with open(os.path.join(sub, f"p{p}.yaml"), "w") as f:
                    f.write(page(s, d, p))


if __name__ == "__main__":
    main()
