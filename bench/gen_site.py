#!/usr/bin/env python3
"""gen_site.py DIR [PAGES_PER_DIR] [--empty]: writes a generated site under DIR (questions/,
aggregates.yaml, site.yaml): 20 sections of 10 directories, each with a _section.yaml,
a dynamic page and PAGES_PER_DIR pages (49 by default: 10,000 documents) carrying
alternatives, features, resources, binds and transitions. With --empty, the same site
with no question at all."""
import os
import sys

SECTIONS, SUBSECTIONS = 20, 10


def page(s, d, p, per_dir):
    return f"""name: Page {s}-{d}-{p}
description: A generated page with a few alternatives and features.
{"followup: false" if p % 7 == 0 else ""}
alternatives:
  - name: Next
    action: p{(p + 1) % per_dir}
    consequence: [one, two]
  - name: Record
    record_as: orders
    self_transition: {{bucket: orders, to: cancelled, label: Cancel}}
    features:
      - name: Desk
        color: blue
        resource:
          source: {{kind: kv, bucket: orders}}
          requires_group: staff
          jq: '[.[] | .state]'
          transitions:
            - {{from: open, to: confirmed, label: Confirm}}
            - {{from: confirmed, to: shipped, label: Ship}}
        requirements:
          - name: email
            label: E-mail
          - name: pick
            type: select
            resource: {{source: [gitea_releases, acme, tool], public: true}}
          - name: size
            bind: {{field: pick, resource: {{source: {{kind: url, url: 'https://api.example/{{x}}'}}}}}}
  - name: Detail
    action: '/s{s}/d{d}/{{item.slug}}'
"""


def main():
    args = [a for a in sys.argv[1:] if a != "--empty"]
    empty = len(args) < len(sys.argv) - 1
    root = args[0]
    per_dir = int(args[1]) if len(args) > 1 else 49
    q = os.path.join(root, "questions")
    os.makedirs(q, exist_ok=True)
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
    with open(os.path.join(q, "_section.yaml"), "w") as f:
        f.write("requires_chain: /s0/d0/p0\n")
    for s in range(SECTIONS):
        for d in range(SUBSECTIONS):
            sub = os.path.join(q, f"s{s}", f"d{d}")
            os.makedirs(sub, exist_ok=True)
            with open(os.path.join(sub, "_section.yaml"), "w") as f:
                f.write("qualifies: members\nresponsible: {name: R, contact: r}\n")
            with open(os.path.join(sub, "[slug].yaml"), "w") as f:
                f.write("name: Detail\nalternatives:\n  - name: Back\n    action: p0\n")
            for p in range(per_dir):
                with open(os.path.join(sub, f"p{p}.yaml"), "w") as f:
                    f.write(page(s, d, p, per_dir))


if __name__ == "__main__":
    main()
