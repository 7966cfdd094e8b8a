#!/usr/bin/env python3
"""Copies documentation files into a release tree and rewrites their relative links for it.

    dist_links.py --source SRC --tree TREE FROM=TO...

Each FROM (a path in the sources) is copied to TO (a path in TREE). In Markdown files, a link
whose target is one of the FROM paths points to its TO copy afterwards; a link to any other file
of the sources, which the tree does not hold, becomes its text followed by the file's path in
the source tarball. Links with a scheme (https:, mailto:) and links within the page (#...) stay.
Code spans and fenced blocks are left as they are. Fails when a link names a file that is not
in the sources either.
"""
import argparse
import os
import posixpath
import re
import shutil
import sys

FENCE = re.compile(r"(```.*?```)", re.S)
# A link, or a code span; whichever starts first wins, so that a code span in a link's text
# stays part of the link, and a link written inside a code span is left alone.
LINK_OR_CODE = re.compile(r"(!?)\[([^\]\n]*)\]\(([^)\s]+)\)|`[^`\n]*`")


def rewrite(text, source_path, mapping, source_root, problems):
    here = posixpath.dirname(source_path)
    there = posixpath.dirname(mapping[source_path])

    def one(match):
        if match.group(0).startswith("`"):
            return match.group(0)
        bang, label, target = match.groups()
        if re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*:", target) or target.startswith("#"):
            return match.group(0)
        path, _, anchor = target.partition("#")
        resolved = posixpath.normpath(posixpath.join(here, path))
        if resolved in mapping:
            new = posixpath.relpath(mapping[resolved], there or ".")
            return f"{bang}[{label}]({new}{'#' + anchor if anchor else ''})"
        if not os.path.exists(os.path.join(source_root, resolved)):
            problems.append(f"{source_path}: link to {target}, which is not in the sources")
            return match.group(0)
        named = resolved.rstrip("/")
        if label.strip("`") in (named, posixpath.basename(named)):
            return f"`{named}` in the source tarball"
        return f"{label} (`{named}` in the source tarball)"

    parts = FENCE.split(text)
    for i in range(0, len(parts), 2):  # the even parts are outside fenced blocks
        parts[i] = LINK_OR_CODE.sub(one, parts[i])
    return "".join(parts)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--tree", required=True)
    parser.add_argument("files", nargs="+", metavar="FROM=TO")
    args = parser.parse_args()
    mapping = dict(f.split("=", 1) for f in args.files)
    problems = []
    for source_path, tree_path in sorted(mapping.items()):
        src = os.path.join(args.source, source_path)
        dst = os.path.join(args.tree, tree_path)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        if source_path.endswith(".md"):
            with open(src, encoding="utf-8") as f:
                text = f.read()
            with open(dst, "w", encoding="utf-8", newline="") as f:
                f.write(rewrite(text, source_path, mapping, args.source, problems))
        else:
            shutil.copyfile(src, dst)
    for p in problems:
        print(f"dist_links: {p}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
