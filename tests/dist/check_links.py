#!/usr/bin/env python3
"""Checks that every relative link in the Markdown files under a folder resolves inside it.

    check_links.py FOLDER

A link resolves when its file exists under FOLDER and, for a #fragment into a Markdown file,
when that file has a heading of that anchor (as GitHub makes anchors). Links with a scheme
(https:, mailto:) are not followed; absolute paths and links that leave FOLDER fail. Prints
each broken link and exits 1 if there is any.
"""
import os
import re
import sys
import urllib.parse

LINK = re.compile(r"!?\[[^\]\n]*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)|^\s*\[[^\]]+\]:\s*(\S+)", re.M)
CODE = re.compile(r"```.*?```|`[^`\n]*`", re.S)
FENCED = re.compile(r"```.*?```", re.S)


def anchors(path):
    with open(path, encoding="utf-8") as f:
        text = FENCED.sub("", f.read())
    found = set()
    # A heading's inline code stays in its anchor, as GitHub makes it: "Signals: `dump --dbc`"
    # is #signals-dump---dbc.
    for heading in re.findall(r"^#+\s+(.*?)\s*#*$", text, re.M):
        slug = re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
        found.add(slug)
    return found


def main():
    root = os.path.realpath(sys.argv[1])
    broken = checked = 0
    for folder, _, files in os.walk(root):
        for name in sorted(files):
            if not name.endswith(".md"):
                continue
            page = os.path.join(folder, name)
            with open(page, encoding="utf-8") as f:
                text = CODE.sub("", f.read())
            for match in LINK.finditer(text):
                target = match.group(1) or match.group(2)
                if re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*:", target):
                    continue
                checked += 1
                path, _, fragment = urllib.parse.unquote(target).partition("#")
                where = os.path.realpath(os.path.join(folder, path)) if path else page
                problem = None
                if path.startswith("/"):
                    problem = "an absolute path"
                elif os.path.commonpath([root, where]) != root:
                    problem = "outside the folder"
                elif not os.path.exists(where):
                    problem = "no such file"
                elif fragment and where.endswith(".md") and fragment not in anchors(where):
                    problem = "no such heading"
                if problem:
                    broken += 1
                    print(f"{os.path.relpath(page, root)}: {target}: {problem}")
    print(f"check_links: {checked} relative links, {broken} broken")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
