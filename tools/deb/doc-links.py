#!/usr/bin/env python3
"""Makes the links of the Markdown documents that the packages ship point where the files are
once installed. Run from the source tree after dh_installdocs and dh_installexamples, with the packages
being built (dh_listpackages: an arch-only build has no python3-talvo to rewrite):

    tools/deb/doc-links.py PACKAGE...

debian/PACKAGE.docs and debian/PACKAGE.examples say which file of the tree goes where
(/usr/share/doc/PACKAGE/NAME, /usr/share/doc/PACKAGE/examples/NAME). A link in a shipped
document to another shipped file becomes the relative path between their installed places,
also into a package that the document's own package depends on, which is there whenever it
is (a link into any other package names that package instead); a link to a public header
points into /usr/include; a link to a manual page's source becomes the page's name; a link to
anything else of the tree, which no package ships, keeps its text and loses the link.
"""

import posixpath
import re
import sys
from pathlib import Path

LINK = re.compile(r"\[([^\]]*)\]\(([^()\s]+)\)")
MAN_SOURCE = re.compile(r"^docs/man/([A-Za-z0-9_.-]+)\.([0-9])\.scd$")


def shipped(debian):
    """Maps each shipped file's path in the tree to its installed path and its package."""
    places = {}
    for listing in sorted(debian.glob("*.docs")) + sorted(debian.glob("*.examples")):
        package = listing.stem
        sub = "/examples" if listing.suffix == ".examples" else ""
        for line in listing.read_text().splitlines():
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            for source in line.split():
                name = posixpath.basename(source.rstrip("/"))
                places[posixpath.normpath(source)] = (
                    f"/usr/share/doc/{package}{sub}/{name}", package)
    return places


def dependencies(control):
    """Each binary package of debian/control, with the packages it depends on."""
    depends = {}
    for stanza in re.split(r"\n\s*\n", control.read_text()):
        fields = dict(re.findall(r"^([A-Za-z-]+):\s*((?:.*)(?:\n[ \t].*)*)", stanza, re.M))
        if "Package" in fields:
            names = re.findall(r"(?:^|[,|])\s*([a-z0-9][a-z0-9+.-]+)", fields.get("Depends", ""))
            depends[fields["Package"].strip()] = set(names)
    return depends


def rewrite(text, source, package, installed, places, depends):
    here = posixpath.dirname(installed)

    def one(match):
        label, target = match.group(1), match.group(2)
        if re.match(r"^[a-z][a-z0-9+.-]*:", target) or target.startswith("#"):
            return match.group(0)
        path, _, fragment = target.partition("#")
        fragment = "#" + fragment if fragment else ""
        in_tree = posixpath.normpath(posixpath.join(posixpath.dirname(source), path))
        if in_tree in places:
            there, owner = places[in_tree]
            if owner != package and owner not in depends.get(package, ()):
                # A label that is the path in the tree gives way to the installed path.
                if label.strip("`") == path or "/" in label:
                    return f"`{there}` in the package {owner}"
                return f"{label} (`{there}` in the package {owner})"
            return f"[{label}]({posixpath.relpath(there, here)}{fragment})"
        if in_tree.startswith("include/") and in_tree.endswith(".h"):
            header = "/usr/include/" + posixpath.basename(in_tree)
            return f"[{label}]({posixpath.relpath(header, here)})"
        man = MAN_SOURCE.match(in_tree)
        if man:
            return f"{man.group(1)}({man.group(2)})"
        return label

    return LINK.sub(one, text)


def main():
    building = set(sys.argv[1:])
    debian = Path("debian")
    places = shipped(debian)
    depends = dependencies(debian / "control")
    count = 0
    for source, (installed, package) in sorted(places.items()):
        if not source.endswith(".md") or package not in building:
            continue
        staged = debian / package / installed.lstrip("/")
        if not staged.is_file():
            sys.exit(f"doc-links: {staged} is not installed (debian/{package}.docs names {source})")
        text = staged.read_text()
        new = rewrite(text, source, package, installed, places, depends)
        if new != text:
            staged.write_text(new)
        count += 1
    print(f"doc-links: links of {count} documents point at their installed places")


if __name__ == "__main__":
    main()
