#!/usr/bin/env python3
"""Renders the review pages the built ufhost writes in headless Chromium and checks what the
browser makes of them: the record of the run, the summary, the renames, the refusal and the
marked references, with the formulas' markup-like strings, and a part file's name in a
refusal's reason, shown as text; and a page of 30,000 renames, its long tables collapsed.

    review_page_test.py UFHOST PART SCRATCH
"""
import html.parser
import os
import shutil
import subprocess
import sys
import tempfile

# The longest a program the tests run may take, in seconds: far past what a loaded machine
# takes, so that one that hangs fails the test rather than holding it until CTest's timeout.
BOUND = 120


class Page(html.parser.HTMLParser):
    """The text of the rendered DOM by element: every element with its tag, id and text."""

    def __init__(self):
        super().__init__()
        self.open = []  # [tag, id, text pieces, attributes] of the elements being read
        self.elements = []

    def handle_starttag(self, tag, attrs):
        element = [tag, dict(attrs).get("id"), [], dict(attrs)]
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
        return ["".join(text) for t, i, text, _ in self.elements
                if (tag is None or t == tag) and (id is None or i == id)]

    def attributes(self, id):
        return [attributes for _, i, _, attributes in self.elements if i == id]

    def rows(self, table_id):
        """The cells' text of each body row of a table."""
        rows, cells, inside = [], None, False
        for tag, element_id, text, _ in self.elements:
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
                 "the Debian package chromium (tools/install-deps browser)")
    with tempfile.TemporaryDirectory() as profile:
        command = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                   "--disable-background-networking", "--disable-component-update",
                   "--disable-sync", "--user-data-dir=" + profile]
        if os.geteuid() == 0:
            command.append("--no-sandbox")
        command += ["--dump-dom", "file://" + os.path.abspath(page_path)]
        done = subprocess.run(command, capture_output=True, text=True, timeout=BOUND)
    if done.returncode != 0 or not done.stdout:
        sys.exit(f"review_page_test: chromium failed ({done.returncode}):\n{done.stderr}")
    page = (page_class or Page)()
    page.feed(done.stdout)
    return page


def run_ufhost(ufhost, scratch, part, *options):
    run = subprocess.run([ufhost, part, *options], cwd=scratch, capture_output=True, text=True,
                         env=dict(os.environ, SOURCE_DATE_EPOCH="1700000000"), timeout=BOUND)
    if run.returncode != 0:
        sys.exit(f"review_page_test: ufhost exited with {run.returncode}:\n{run.stderr}")


def version(ufhost):
    return subprocess.run([ufhost, "--version"], capture_output=True, text=True, check=True,
                          timeout=BOUND).stdout.strip()


def check_gear(ufhost, scratch, part, expect):
    shutil.copy(part, scratch)
    run_ufhost(ufhost, scratch, os.path.basename(part), "--refuse", "p9",
               "--changes", "changes.html")
    page = render(os.path.join(scratch, "changes.html"))
    expect("title", page.texts("title"), ["Changes to gear"])
    expect("record", page.texts(id="record"),
           [f"Part file gear.exp, run at 2023-11-14 22:13:20 UTC by {version(ufhost)}"])
    expect("summary", page.texts(id="summary"),
           ["gear: renamed 3, formulas rewritten 3, refused 1, expressions 5"])
    expect("unused", page.texts(id="unused"), ["Left unused after the refusals: p2"])
    expect("renames", page.rows("renames"),
           [[], ["4", "p3", "p0"], ["5", "p8", "p1"], ["8", "p12", "p3"]])
    expect("refusals", page.rows("refusals"),
           [[], ["7", "p9", "p2", "cannot rename p9 to p2: the expression is locked"]])
    expect("formulas", page.rows("formulas"), [
        [],
        ["5", "p8", "p1", ' p3/2 // half of "p3", <see> & co', ' p0/2 // half of "p3", <see> & co'],
        ["6", "label", "label", "\"p8, \"\"big\"\" <b>bold</b> & 'x'\" + p8",
         "\"p8, \"\"big\"\" <b>bold</b> & 'x'\" + p1"],
        ["7", "p9", "p9", "p8*p3", "p1*p0"],
    ])
    for section in ("renames-section", "refusals-section", "formulas-section"):
        expect(f"{section} open", ["open" in a for a in page.attributes(section)], [True])
    # Only the renamed references are marked; the "p3" in a string and comment is not.
    expect("marked before", page.texts("del"), ["p3", "p8", "p8", "p3"])
    expect("marked after", page.texts("ins"), ["p0", "p1", "p1", "p0"])
    for tag in ("b", "see", "script", "img", "link", "iframe"):
        expect(f"<{tag}> elements", page.texts(tag), [])


# The part's file name reaches the page in the record and, through the part's name, in a
# refusal's reason; an apostrophe is part of a name.
def check_markup_in_names(ufhost, scratch, expect):
    folder = os.path.join(scratch, "names")
    os.makedirs(folder)
    with open(os.path.join(folder, "plate<i>.exp"), "w") as part:
        part.write("p7'=10\nx=p0+1\np2=p7'*2\n")
    run_ufhost(ufhost, folder, "plate<i>.exp", "--changes", "changes.html")
    page = render(os.path.join(folder, "changes.html"))
    expect("record", [text.split(",")[0] for text in page.texts(id="record")],
           ["Part file plate<i>.exp"])
    expect("refusals", page.rows("refusals"), [
        [], ["1", "p7'", "p0", "cannot rename p7' to p0: formulas of part plate<i> name p0, "
                               "which no expression defines; the rename would bind them to p7'"]])
    expect("renames", page.rows("renames"), [[], ["3", "p2", "p1"]])
    expect("<i> elements", page.texts("i"), [])


# Many renames (30,000 unless told): the long tables start collapsed, every row there for
# whoever opens them.
def check_large_page(ufhost, scratch, expect, count):
    folder = os.path.join(scratch, "large")
    os.makedirs(folder)
    with open(os.path.join(folder, "large.exp"), "w") as part:
        part.write("p1=1\n")
        for i in range(2, count + 1):
            part.write(f"p{i}=p{i - 1}+1\n")
    run_ufhost(ufhost, folder, "large.exp", "--changes", "large.html")
    page = render(os.path.join(folder, "large.html"))
    expect("summary", page.texts(id="summary"),
           [f"large: renamed {count}, formulas rewritten {count - 1}, refused 0, "
            f"expressions {count}"])
    for section in ("renames-section", "formulas-section"):
        expect(f"{section} open", ["open" in a for a in page.attributes(section)], [False])
    expect("summaries", page.texts("summary"),
           [f"Renames ({count})", f"Rewritten formulas ({count - 1})"])
    renames = page.rows("renames")
    expect("renames rows", len(renames), count + 1)
    expect("last rename", renames[-1], [str(count), f"p{count}", f"p{count - 1}"])
    expect("formulas rows", len(page.rows("formulas")), count)


def main():
    ufhost, part, scratch = sys.argv[1:4]
    # A sanitizer build runs the pass, quadratic in the candidates, many times slower.
    large_count = int(sys.argv[4]) if len(sys.argv) > 4 else 30000
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    failures = []

    def expect(what, actual, expected):
        if actual != expected:
            failures.append(f"{what}: shows {actual!r}, expected {expected!r}")

    check_gear(ufhost, scratch, part, expect)
    check_markup_in_names(ufhost, scratch, expect)
    check_large_page(ufhost, scratch, expect, large_count)
    if failures:
        sys.exit("review_page_test: the rendered page is wrong:\n  " + "\n  ".join(failures))


if __name__ == "__main__":
    main()
