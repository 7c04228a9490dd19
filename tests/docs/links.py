#!/usr/bin/env python3
"""Every relative link of the README and the documents must lead somewhere: to a file of the
tree, and, with a #fragment into a Markdown file, to one of its headings.

Usage: links.py SOURCE_DIR   (exit status 1 and one line per broken link when one is)
"""
import os
import re
import sys

FILES = ["README.md", "bench/README.md"]
LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")
FENCE = re.compile(r"^```.*?^```", re.M | re.S)


def anchors(path):
    """The fragments a Markdown viewer gives the headings of `path`, as GitHub makes them."""
    out = set()
    with open(path, encoding="utf-8") as f:
        text = FENCE.sub("", f.read())
    for line in text.splitlines():
        m = re.match(r"#+\s+(.*)", line)
        if m:
            title = re.sub(r"[^\w\- ]", "", m.group(1).strip().lower())
            out.add(title.replace(" ", "-"))
    return out


def broken(root, name):
    path = os.path.join(root, name)
    with open(path, encoding="utf-8") as f:
        text = FENCE.sub("", f.read())
    for m in LINK.finditer(text):
        link = m.group(1)
        if re.match(r"[a-z][a-z0-9+.-]*:", link):
            continue  # http:, https:, mailto: ... are not files of the tree
        target, _, fragment = link.partition("#")
        dest = os.path.normpath(os.path.join(os.path.dirname(path), target)) if target else path
        if not os.path.exists(dest):
            yield f"{name}: {link}: no such file"
        elif fragment and dest.endswith(".md") and fragment not in anchors(dest):
            yield f"{name}: {link}: no heading #{fragment} in {os.path.relpath(dest, root)}"


def main():
    root = sys.argv[1]
    names = FILES + sorted("docs/" + n for n in os.listdir(os.path.join(root, "docs")) if n.endswith(".md"))
    bad = [line for name in names for line in broken(root, name)]
    for line in bad:
        print(line)
    print(f"{len(names)} files, {len(bad)} broken links")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
