#!/usr/bin/env python3
"""Checks that the OVMF test platform follows docs/integrating.md to the
letter: every line of every fragment the guide gives (its code blocks marked
dsc, fdf, dec or inf) appears, in the fragment's order, in one file of
VkFlashTestPkg/. Blank lines and spacing do not count; a component line may
carry its own overrides (a trailing "{")."""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KINDS = ("dsc", "fdf", "dec", "inf")


def norm(line):
    return " ".join(line.split())


def fragments(guide):
    out, kind, lines = [], None, []
    for line in guide.splitlines():
        fence = re.match(r"^```(\w*)\s*$", line)
        if fence and kind is None:
            kind, lines = fence.group(1), []
        elif fence:
            if kind in KINDS:
                out.append((kind, [norm(l) for l in lines if l.strip()]))
            kind = None
        elif kind is not None:
            lines.append(line)
    return out


def follows(fragment, text):
    lines = [norm(l) for l in text.splitlines() if l.strip()]
    at = 0
    for wanted in fragment:
        while at < len(lines) and lines[at] not in (wanted, wanted + " {"):
            at += 1
        if at == len(lines):
            return False
        at += 1
    return True


def main():
    with open(os.path.join(ROOT, "docs", "integrating.md"), encoding="utf-8") as f:
        frags = fragments(f.read())
    files = {}
    for folder, _, names in os.walk(os.path.join(ROOT, "VkFlashTestPkg")):
        for name in names:
            if name.endswith((".dsc", ".dsc.inc", ".fdf.inc", ".dec", ".inf")):
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8") as f:
                    files[os.path.relpath(path, ROOT)] = f.read()
    if not frags:
        print("docs/integrating.md: no fragments found")
        return 1
    bad = 0
    for kind, lines in frags:
        where = [p for p, text in files.items() if follows(lines, text)]
        if not where:
            bad += 1
            print(f"docs/integrating.md: this {kind} fragment is not in any test platform file, in its order:")
            print("  " + "\n  ".join(lines))
    print(f"{len(frags)} fragments, {len(frags) - bad} found in the test platform")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
