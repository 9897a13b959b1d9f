#!/usr/bin/env python3
"""Renders the index page of a batch the built ufhost writes in headless Chromium and checks
what the browser makes of it: each part with its status and counts, linked to the review page
its run wrote, and names that look like markup shown as written.

    batch_index_test.py UFHOST SCRATCH
"""
import os
import shutil
import subprocess
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from review_page_test import BOUND, Page, render  # noqa: E402

# A part whose file name a careless page would take for markup and a broken link, and a
# failing one whose name is markup in its message.
ODD = "o'clock & <b>#1.exp"
ODD_FAILING = "a<b>&c.exp"
PARTS = {
    ODD: "p9=1\nw=p9*3\n",
    "bad.exp": "p1=1\n# a note\n",
    "gear.exp": "p4=1\np7=p4*2\nx=p7\n",
    ODD_FAILING: "p2=1\np2=2\n",
}


class Links(Page):
    """The rendered DOM with each link's target beside its text."""

    def __init__(self):
        super().__init__()
        self.links = []

    def handle_starttag(self, tag, attrs):
        super().handle_starttag(tag, attrs)
        if tag == "a":
            self.links.append(dict(attrs).get("href"))


def main():
    ufhost, scratch = sys.argv[1:3]
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    for name, text in PARTS.items():
        with open(os.path.join(scratch, name), "w") as part:
            part.write(text)
    run = subprocess.run([ufhost, "--batch", "out", "--also", "changes.html", "--", *PARTS],
                         cwd=scratch, capture_output=True, text=True, timeout=BOUND)
    if run.returncode != 3:
        sys.exit(f"batch_index_test: ufhost exited with {run.returncode}, expected 3:\n{run.stderr}")
    folder = os.path.join(scratch, "out")
    page = render(os.path.join(folder, "changes.html"), Links)

    failures = []

    def expect(what, actual, expected):
        if actual != expected:
            failures.append(f"{what}: shows {actual!r}, expected {expected!r}")

    expect("title", page.texts("title"), ["Batch out"])
    expect("summary", page.texts(id="summary"), ["4 parts, 2 renumbered, 2 failed"])
    parse_error = ("bad.exp:2:1: expected an expression name (a letter, then letters, digits, "
                   "underscores or apostrophes) in a line of the form [unit] name = formula")
    expect("parts", page.rows("parts"), [
        [],
        [ODD, "renumbered", "1", "1", "0", "1", "renamed 1, unchanged 1, refused 0, model updates 1",
         ""],
        ["bad.exp", "failed (status 3)", "", "", "", "", parse_error, "bad.log"],
        ["gear.exp", "renumbered", "2", "1", "0", "1",
         "renamed 2, unchanged 1, refused 0, model updates 1", ""],
        [ODD_FAILING, "failed (status 3)", "", "", "", "",
         ODD_FAILING + ":2:1: expression p2 is already defined on line 1", "a<b>&c.log"],
    ])
    # A part links its own page, which is there; a failed part wrote none and links its
    # account instead.
    expect("link texts", page.texts("a"), [ODD, "bad.log", "gear.exp", "a<b>&c.log"])
    # Resolved as a browser resolves a link: a '#' or '?' left as it stands would cut the name.
    base = "file://" + urllib.parse.quote(os.path.abspath(folder)) + "/"
    resolved = [urllib.parse.urlsplit(urllib.parse.urljoin(base, href or "")) for href in page.links]
    targets = [urllib.parse.unquote(os.path.basename(url.path)) for url in resolved]
    expect("link fragments and queries", [(url.fragment, url.query) for url in resolved],
           [("", "")] * len(resolved))
    expect("link targets", targets,
           ["o'clock & <b>#1.changes.html", "bad.log", "gear.changes.html", "a<b>&c.log"])
    for target in targets:
        if not os.path.isfile(os.path.join(folder, target)):
            failures.append(f"link {target!r} names no file in the batch's folder")
    for tag in ("b", "script", "img", "link", "iframe"):
        expect(f"<{tag}> elements", page.texts(tag), [])
    if failures:
        sys.exit("batch_index_test: the rendered index is wrong:\n  " + "\n  ".join(failures))


if __name__ == "__main__":
    main()
