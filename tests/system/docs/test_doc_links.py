"""The manual is split over README.md, docs/ and bench/results/: every relative link between them
must lead to a file that exists, and every #anchor to a heading of that file (as the usual
markdown renderers name headings)."""
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[3]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md")),
         *sorted((ROOT / "bench" / "results").glob("*.md"))]

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
FENCE = re.compile(r"^(```|~~~)")


def prose_lines(text: str):
    """The lines outside fenced and indented code blocks, where a link means a link."""
    fenced = False
    for line in text.split("\n"):
        if FENCE.match(line):
            fenced = not fenced
            continue
        if not fenced and not line.startswith("    "):
            yield line


def slug(heading: str) -> str:
    """A heading's anchor: lower case, markup and punctuation dropped, spaces to hyphens."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading.strip().lower())
    text = re.sub(r"[^\w\- ]", "", text.replace("`", ""))
    return text.replace(" ", "-")


def anchors(page: pathlib.Path) -> set[str]:
    found, seen = set(), {}
    for line in prose_lines(page.read_text()):
        m = re.match(r"^#{1,6}\s+(.*)$", line)
        if not m:
            continue
        base = slug(m.group(1))
        n = seen.get(base, 0)
        seen[base] = n + 1
        found.add(base if n == 0 else f"{base}-{n}")
    return found


def links(page: pathlib.Path):
    for line in prose_lines(page.read_text()):
        for target in LINK.findall(re.sub(r"`[^`]*`", "", line)):
            if not re.match(r"^[a-z][a-z0-9+.-]*:", target):  # http:, https:, file:, mailto:
                yield target


def test_the_pages_are_found():
    assert ROOT / "docs" / "operating.md" in PAGES and len(PAGES) > 5


@pytest.mark.parametrize("page", PAGES, ids=lambda p: str(p.relative_to(ROOT)))
def test_relative_links_and_anchors_resolve(page):
    broken = []
    for target in links(page):
        path, _, anchor = target.partition("#")
        dest = (page.parent / path).resolve() if path else page
        if not dest.exists():
            broken.append(f"{target}: no such file")
        elif anchor and dest.suffix == ".md" and anchor not in anchors(dest):
            broken.append(f"{target}: no heading with that anchor in {dest.relative_to(ROOT)}")
    assert not broken, "\n".join(broken)


def test_slugs_follow_the_renderers():
    # The cases the manual's headings use: code spans, colons, commas, parentheses.
    assert slug("`ConnectionLimits`") == "connectionlimits"
    assert slug("See it work: `scripts/demo`") == "see-it-work-scriptsdemo"
    assert slug("What ends see at a stop, a restart and a crash") == \
        "what-ends-see-at-a-stop-a-restart-and-a-crash"
    assert slug("The Authorization Manager: trust and the protection code") == \
        "the-authorization-manager-trust-and-the-protection-code"
