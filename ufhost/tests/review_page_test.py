#!/usr/bin/env python3
"""Renders the review page the built ufhost writes in headless Chromium and checks what the
browser makes of it: the summary, the renames, the refusal and the marked references, with
the formulas' markup-like strings shown as text.

    review_page_test.py UFHOST PART SCRATCH
"""
import html.parser
import os
import shutil
import subprocess
import sys
import tempfile


class Page(html.parser.HTMLParser):
    """The text of the rendered DOM by element: every element with its tag, id and text."""

    def __init__(self):
        super().__init__()
        self.open = []  # [tag, id, text pieces] of the elements being read
        self.elements = []

    def handle_starttag(self, tag, attrs):
        element = [tag, dict(attrs).get("id"), []]
        self.open.append(element)
        self.elements.append(element)

    def handle_endtag(self, tag):
        while self.open:
            if self.open.pop()[0] == tag:
                break

    def handle_data(self, data):
        for element in self.open:
            element[2].append(data)

    def texts(self, tag=None, id=None):
        return ["".join(text) for t, i, text in self.elements
                if (tag is None or t == tag) and (id is None or i == id)]

    def rows(self, table_id):
        """The cells' text of each body row of a table."""
        rows, cells, inside = [], None, False
        for tag, element_id, text in self.elements:
            if tag == "table":
                inside = element_id == table_id
            elif inside and tag == "tr":
                cells = []
                rows.append(cells)
            elif inside and tag == "td":
                cells.append("".join(text))
        return rows


def render(page_path, page_class=None):
    """The page as headless Chromium renders it, read by a Page or the class given."""
    chromium = shutil.which("chromium")
    if chromium is None:
        sys.exit("review_page_test: headless Chromium is needed to render the page; install "
                 "the Debian package chromium (tools/install-deps review)")
    with tempfile.TemporaryDirectory() as profile:
        command = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                   "--disable-background-networking", "--disable-component-update",
                   "--disable-sync", "--user-data-dir=" + profile]
        if os.geteuid() == 0:
            command.append("--no-sandbox")
        command += ["--dump-dom", "file://" + os.path.abspath(page_path)]
        done = subprocess.run(command, capture_output=True, text=True, timeout=120)
    if done.returncode != 0 or not done.stdout:
        sys.exit(f"review_page_test: chromium failed ({done.returncode}):\n{done.stderr}")
    page = (page_class or Page)()
    page.feed(done.stdout)
    return page


def main():
    ufhost, part, scratch = sys.argv[1:4]
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    shutil.copy(part, scratch)
    run = subprocess.run([ufhost, os.path.basename(part), "--refuse", "p9",
                          "--changes", "changes.html"],
                         cwd=scratch, capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"review_page_test: ufhost exited with {run.returncode}:\n{run.stderr}")
    page = render(os.path.join(scratch, "changes.html"))

    failures = []

    def expect(what, actual, expected):
        if actual != expected:
            failures.append(f"{what}: shows {actual!r}, expected {expected!r}")

    expect("title", page.texts("title"), ["Changes to gear"])
    expect("summary", page.texts(id="summary"),
           ["gear: renamed 3, formulas rewritten 3, refused 1, expressions 5"])
    expect("renames", page.rows("renames"),
           [[], ["4", "p3", "p0"], ["5", "p8", "p1"], ["8", "p12", "p3"]])
    expect("refusals", page.rows("refusals"),
           [[], ["7", "p9", "p2", "cannot rename p9 to p2: the expression is locked"]])
    expect("formulas", page.rows("formulas"), [
        [],
        ["5", "p1", ' p3/2 // half of "p3", <see> & co', ' p0/2 // half of "p3", <see> & co'],
        ["6", "label", "\"p8, \"\"big\"\" <b>bold</b> & 'x'\" + p8",
         "\"p8, \"\"big\"\" <b>bold</b> & 'x'\" + p1"],
        ["7", "p9", "p8*p3", "p1*p0"],
    ])
    # Only the renamed references are marked; the "p3" in a string and comment is not.
    expect("marked before", page.texts("del"), ["p3", "p8", "p8", "p3"])
    expect("marked after", page.texts("ins"), ["p0", "p1", "p1", "p0"])
    for tag in ("b", "see", "script", "img", "link", "iframe"):
        expect(f"<{tag}> elements", page.texts(tag), [])
    if failures:
        sys.exit("review_page_test: the rendered page is wrong:\n  " + "\n  ".join(failures))


if __name__ == "__main__":
    main()
