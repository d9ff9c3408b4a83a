#!/usr/bin/env python3
"""Every relative link of README.md and docs/*.md leads somewhere: to a file
or directory of the tree and, where it names one, to a heading of that
Markdown file (as GitHub makes anchors of headings).

    check_links.py SOURCE_DIR
"""
import pathlib
import re
import sys

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
FENCE = re.compile(r"^\s*(```|~~~)")


def prose_lines(text):
    """The lines outside fenced code blocks, where links are links."""
    fenced = False
    for line in text.splitlines():
        if FENCE.match(line):
            fenced = not fenced
            continue
        if not fenced:
            yield line


def anchors(path):
    """The anchors GitHub gives the headings of a Markdown file."""
    found = set()
    seen = {}
    for line in prose_lines(path.read_text(encoding="utf-8")):
        match = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        if not match:
            continue
        slug = match.group(1).strip().lower()
        slug = re.sub(r"[^\w\- ]", "", slug).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        found.add(slug if count == 0 else f"{slug}-{count}")
    return found


def main():
    root = pathlib.Path(sys.argv[1]).resolve()
    pages = [root / "README.md"] + sorted((root / "docs").glob("*.md"))
    broken = []
    checked = 0
    for page in pages:
        for number, line in enumerate(prose_lines(page.read_text(encoding="utf-8")), 1):
            for target in LINK.findall(line):
                if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                    continue  # a URL: not the tree's to keep
                checked += 1
                path, _, anchor = target.partition("#")
                where = (page.parent / path).resolve() if path else page
                name = f"{page.relative_to(root)}: ({target})"
                if not where.exists():
                    broken.append(f"{name}: no {path}")
                elif anchor and where.suffix == ".md" and anchor not in anchors(where):
                    broken.append(f"{name}: no heading #{anchor} in {where.relative_to(root)}")
    for line in broken:
        print(line)
    print(f"{checked} relative links in {len(pages)} pages, {len(broken)} broken")
    if checked == 0:
        print("no relative link found: the pages were not read")
        return 1
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
