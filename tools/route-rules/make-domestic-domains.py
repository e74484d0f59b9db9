#!/usr/bin/env python3
"""Turns the curated list domestic-domains.txt into packages/route-rules/domestic-domains.json.

Checks every suffix (lower-case ASCII labels of letters, digits and hyphens, internationalised
names in their xn-- form), drops duplicates and names already covered by a listed parent suffix,
and writes {"domainSuffix": [...]} sorted, two-space indented, with a final line feed, so the
output depends on the list alone.
"""
import json
import pathlib
import re
import sys

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = HERE / "domestic-domains.txt"
TARGET = HERE.parents[1] / "packages/route-rules/domestic-domains.json"
LABEL = re.compile(r"^(?!-)[a-z0-9-]{1,63}(?<!-)$")


def main() -> int:
    suffixes = []
    for number, raw in enumerate(SOURCE.read_text(encoding="ascii").splitlines(), 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        if len(line) > 253 or not all(LABEL.match(label) for label in line.split(".")):
            print(f"{SOURCE.name}:{number}: not a domain suffix: {line!r}", file=sys.stderr)
            return 1
        suffixes.append(line)

    unique = set(suffixes)
    covered = sorted(s for s in unique if any(s.endswith("." + p) for p in unique if p != s))
    for name in covered:
        print(f"dropped {name}: covered by a listed parent", file=sys.stderr)
    kept = sorted(unique - set(covered))

    TARGET.write_text(json.dumps({"domainSuffix": kept}, indent=2) + "\n", encoding="ascii")
    print(f"{TARGET.relative_to(HERE.parents[1])}: {len(kept)} suffixes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
