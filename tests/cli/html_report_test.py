#!/usr/bin/env python3
"""The HTML report of the real kestovar-scan, opened in Debian's chromium (headless) and checked
through the page's own DOM: the summary, the plan, the list drawn row by row, sorting by
length, filtering by text, a name that holds markup, and a screenshot.

    html_report_test.py KESTOVAR_SCAN SCREENSHOT.png
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from cdp_browser import Browser  # noqa: E402

SCAN = os.path.abspath(sys.argv[1])
SCREENSHOT = os.path.abspath(sys.argv[2])
ENV = dict(os.environ, LC_ALL="C.UTF-8")

ROWS = "[...document.querySelectorAll('#%s .r:not([hidden])')].map(r => [...r.children].map(c => c.textContent))"


def filter_hits(browser, text):
    """Types into the filter box and waits past its pause and the redraw."""
    browser.evaluate(
        "(i => { i.value = %r; i.dispatchEvent(new Event('input')); })(document.getElementById('hits-filter'))" % text)
    browser.evaluate("new Promise(r => setTimeout(r, 400))")
    browser.next_frames()


def touch(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    open(path, "wb").close()


class HtmlReport(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kestovar-html-")
        top = cls.top = cls.tmp + "/share"
        # 2,000 paths in one deep folder, a few elsewhere, one name with markup in it, one
        # that is not UTF-8.
        for i in range(2000):
            touch("%s/Projects of the department/archive/item-%04d.txt" % (top, i))
        touch(top + "/Projects of the department/<script>alert(1) & co.txt")
        touch(top + "/other/a-rather-longer-file-name-than-the-rest-of-them.txt")
        open(top.encode() + b"/other/bad\xff-name-padding-to-be-long.txt", "wb").close()
        cls.html = cls.tmp + "/report.html"
        r = subprocess.run([SCAN, "-q", "--html", cls.html, "60", top], capture_output=True,
                           env=ENV, timeout=120)
        assert r.returncode == 1, r.stderr
        listing = subprocess.run([SCAN, "-q", "60", top], capture_output=True, env=ENV,
                                 timeout=120).stdout.decode()
        cls.listing = [re.match(r"(.*) \((\d+) characters\)$", l).groups()
                       for l in listing.splitlines()]
        cls.browser = Browser()
        cls.browser.open(cls.html)

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        shutil.rmtree(cls.tmp)

    def rows(self, table="hits-table"):
        return self.browser.evaluate(ROWS % table)

    def test_one_file_that_fetches_nothing(self):
        with open(self.html, encoding="utf-8") as f:
            page = f.read()
        self.assertNotRegex(page, r"(?i)<(script|link|img|iframe)[^>]*\s(src|href)=")
        self.assertNotRegex(page, r"(?i)https?://")
        self.assertIn("default-src 'none'", page)
        # The name with markup is data, never markup.
        self.assertNotIn("<script>alert", page)

    def test_summary_shows_the_counts(self):
        ev = self.browser.evaluate
        self.assertEqual(ev("document.getElementById('entries-checked').textContent"),
                         "{:,}".format(2000 + 6))
        self.assertEqual(ev("document.getElementById('hits-total').textContent"),
                         "{:,}".format(len(self.listing)))
        self.assertEqual(ev("document.getElementById('unreadable-count').textContent"), "0")
        self.assertIn(self.top, ev("document.getElementById('summary').textContent"))
        self.assertRegex(ev("document.getElementById('scan-date').textContent"),
                         r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d")
        # Both charts are drawn, the limit on the histogram among them.
        self.assertGreaterEqual(ev("document.querySelectorAll('#plan-chart rect.fix').length"), 1)
        self.assertEqual(ev("document.querySelectorAll('#histogram line.limit').length"), 1)

    def test_plan_table_ranks_the_deep_folder_first(self):
        first = self.rows("plan-table")[0]
        folder = self.top + "/Projects of the department"
        self.assertEqual(first[-1], folder)
        beneath = sum(1 for p, _ in self.listing if p.startswith(folder + "/"))
        self.assertGreater(beneath, 2000)
        # Over by as much as the folder's name is long, or more, a path is not fixable by it.
        over = [int(l) - 60 for p, l in self.listing if p.startswith(folder + "/")]
        unfixable = sum(1 for o in over if o >= len("Projects of the department"))
        self.assertGreater(beneath - unfixable, 2000)
        lose = max(o for o in over if o < len("Projects of the department"))
        self.assertEqual(first, ["1", "{:,}".format(beneath - unfixable), "{:,}".format(beneath),
                                 "{:,}".format(unfixable), str(lose), folder])

    def test_only_the_rows_on_screen_are_drawn_in_walk_order(self):
        self.browser.evaluate("document.getElementById('hits-filter').value = ''")
        rows = self.rows()
        self.assertLess(len(rows), 60)
        self.assertGreater(len(rows), 10)
        self.assertEqual([(r[-1], r[0]) for r in rows], self.listing[:len(rows)])
        # Scrolled to the end, the last rows are the last paths found.
        self.browser.evaluate("(v => { v.scrollTop = v.scrollHeight; v.dispatchEvent(new Event('scroll')); })"
                              "(document.querySelector('#hits-table .view'))")
        self.browser.next_frames()
        rows = self.rows()
        self.assertEqual(rows[-1][-1], self.listing[-1][0])
        self.assertLess(len(rows), 60)
        self.browser.evaluate("document.querySelector('#hits-table .view').scrollTop = 0")
        self.browser.next_frames()

    def click_length(self):
        self.browser.evaluate("document.querySelector('#hits-table .head button').click()")
        self.browser.next_frames()

    def test_sorts_by_length_both_ways_and_back(self):
        longest = max(int(l) for _, l in self.listing)
        shortest = min(int(l) for _, l in self.listing)
        self.click_length()
        self.assertEqual(int(self.rows()[0][0]), longest)
        self.assertIn("longest first", self.browser.evaluate("document.getElementById('hits-count').textContent"))
        self.click_length()
        self.assertEqual(int(self.rows()[0][0]), shortest)
        self.click_length()
        self.assertEqual(self.rows()[0][-1], self.listing[0][0])

    def filter(self, text):
        filter_hits(self.browser, text)

    def test_filters_by_text_ignoring_case_across_folder_and_name(self):
        cases = [
            ("ITEM-19", [p for p, _ in self.listing if "item-19" in p]),
            # Across the join of a folder's path and a name.
            ("archive/item-000", [p for p, _ in self.listing if "archive/item-000" in p]),
            ("<script>", [p for p, _ in self.listing if "<script>" in p]),
            ("\ufffd-name", [p for p, _ in self.listing if "\ufffd-name" in p]),
            ("no such text", []),
        ]
        for text, expected in cases:
            self.filter(text)
            self.assertEqual([r[-1] for r in self.rows()], expected[:len(self.rows())], text)
            count = self.browser.evaluate("document.getElementById('hits-count').textContent")
            self.assertTrue(count.startswith("{:,} of ".format(len(expected))), (text, count))
        self.filter("")
        self.assertEqual(self.rows()[0][-1], self.listing[0][0])

    def test_screenshot(self):
        self.filter("")
        self.browser.screenshot(SCREENSHOT)
        with open(SCREENSHOT, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


class HtmlDetails(unittest.TestCase):
    """Chart labels that keep their rank and their counts, plan rows that fix nothing, names
    with line breaks, and the units of Length and Over in a rules run."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kestovar-html-details-")
        top = cls.top = cls.tmp + "/share"
        wide = "\u4e2d\u6587\u6587\u4ef6\u5939" * 4 + "\U0001F600\U0001F680" * 6  # 32 wide
        for i in range(30):
            touch("%s/%s/file-%02d.txt" % (top, wide, i))
        for i in range(12345):
            touch("%s/Projects of the department/archive/item-%05d.txt" % (top, i))
        touch(top + "/other/line\nbreak and\u2028separator, long enough.txt")
        touch(top + "/other/" + "n" * 150 + ".docx")
        cls.html = cls.tmp + "/t.html"
        cls.rules = cls.tmp + "/r.html"
        r = subprocess.run([SCAN, "-q", "--html", cls.html, "70", top], capture_output=True, env=ENV, timeout=120)
        assert r.returncode == 1, r.stderr
        r = subprocess.run([SCAN, "-q", "--html", cls.rules, "--target=windows", "--max-name=40:utf16",
                            "--map=%s=C:\\Users\\x" % top, top], capture_output=True, env=ENV, timeout=120)
        assert r.returncode == 1, r.stderr
        cls.browser = Browser()

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        shutil.rmtree(cls.tmp)

    def filter(self, text):
        filter_hits(self.browser, text)

    def test_chart_labels_keep_their_rank_and_counts_and_chart_only_folders_that_fix(self):
        self.browser.open(self.html)
        bars = self.browser.evaluate("""(() => {
            const svg = document.getElementById('plan-chart'), w = svg.viewBox.baseVal.width;
            return [...svg.querySelectorAll('g')].map(g => {
              const t = g.querySelectorAll('text'), rank = t[0].getBBox(), label = t[1].getBBox(),
                    count = t[2].getBBox();
              return [t[0].textContent, t[2].textContent, rank.x + rank.width <= label.x,
                      count.x + count.width <= w, rank.x >= 0];
            });
        })()""")
        self.assertGreaterEqual(len(bars), 2)
        for rank, count, apart, fits, inside in bars:
            self.assertTrue(apart and fits and inside, (rank, count))
            self.assertNotEqual(count.split(" / ")[0], "0", rank)
        self.assertEqual(bars[0][1], "12,346 / 12,346")  # the files and archive itself
        # The plan ranks folders that fix nothing too: those rows lose a dash, not a 0.
        rows = self.browser.evaluate(ROWS % "plan-table")
        nothing = [r for r in rows if int(r[1].replace(",", "")) == 0 and r[2] == r[3]]
        self.assertTrue(nothing)
        for r in nothing:
            self.assertEqual(r[4], "\u2014", r)

    def test_hidden_characters_are_shown_and_the_name_is_never_cut_off_first(self):
        self.browser.open(self.html)
        self.filter("separator")
        cells = self.browser.evaluate(
            "[...document.querySelectorAll('#hits-table .r:not([hidden]) .split')].map(c => [c.firstChild.textContent, c.lastChild.textContent])")
        self.assertEqual(cells, [[self.top + "/other/", "line<U+000A>break and<U+2028>separator, long enough.txt"]])
        # A long path gives up room from its folder, not from its name.
        self.filter("item-00001")
        widths = self.browser.evaluate(
            "(c => [c.lastChild.scrollWidth, c.lastChild.clientWidth])(document.querySelector('#hits-table .r:not([hidden]) .split'))")
        self.assertEqual(widths[0], widths[1])

    def test_gone_paths_under_a_baseline_are_listed(self):
        top = self.tmp + "/before"
        names = ["kept-a-long-enough-name-%d.txt" % i for i in range(3)] + \
                ["gone-a-long-enough-name-%d.txt" % i for i in range(3)] + ["gone\nwith a break, long.txt"]
        for n in names:
            touch(top + "/d/" + n)
        base = self.tmp + "/before.csv"
        subprocess.run([SCAN, "-q", "--csv", base, "20", top], env=ENV, timeout=60)
        gone = []
        with open(base, encoding="utf-8-sig") as f:
            import csv
            for row in list(csv.reader(f))[1:]:
                if "/gone" in row[0]:
                    gone.append(row[0])
                    os.remove(row[0])
        page = self.tmp + "/gone.html"
        r = subprocess.run([SCAN, "-q", "--baseline", base, "--html", page, "20", top], capture_output=True,
                           env=ENV, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.browser.open(page)
        rows = [r[0] for r in self.browser.evaluate(ROWS % "gone-table")]
        self.assertEqual(rows, [g.replace("\n", "<U+000A>") for g in gone])
        self.assertEqual(self.browser.evaluate("document.getElementById('hits-gone').textContent"), str(len(gone)))

    def test_length_and_over_count_in_one_unit_that_the_headings_name(self):
        self.browser.open(self.rules)
        heads = self.browser.evaluate("[...document.querySelectorAll('#hits-table .head > *')].map(h => h.textContent)")
        self.assertEqual(heads[:2], ["Length (UTF-16 units)", "Over windows-path"])
        self.assertEqual(self.browser.evaluate("JSON.parse(document.getElementById('kv-data').textContent).planUnits"),
                         ["UTF-16 units"])
        self.filter(".docx")
        row = self.browser.evaluate(ROWS % "hits-table")[0]
        counted = "C:\\Users\\x\\other\\" + "n" * 150 + ".docx"
        self.assertEqual(row[0], str(len(counted)))
        self.assertEqual(row[1], "\u2014")  # under windows-path: only its name is too long
        self.filter("item-00001")
        row = self.browser.evaluate(ROWS % "hits-table")
        self.assertEqual(row, [])  # short enough at the destination, and no name too long


class LargePage(unittest.TestCase):
    """A page of many megabytes is made and written in pieces: whichever way it is saved (a
    new file, standard output, a file with a second name written over in place), its data is
    whole and lists every hit of the listing, in its order."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kestovar-html-large-")
        cls.top = cls.tmp + "/share"
        for d in range(150):
            folder = "%s/department %03d/%s" % (cls.top, d, "projects-" * (d % 7))
            os.makedirs(folder)
            for i in range(200):
                open("%s/report-%05d-quarterly-figures-of-the-department-%s.txt"
                     % (folder, i, "\u00e9t\u00e9" * (i % 5)), "wb").close()
        listing = subprocess.run([SCAN, "-q", "--max-path=40", cls.top], capture_output=True,
                                 env=ENV, timeout=120).stdout.decode()
        cls.listing = [line.split(" (", 1)[0] for line in listing.splitlines()
                       if not line.startswith(" ")]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    @staticmethod
    def data(page):
        text = page.decode("utf-8")
        start = text.index('<script type="application/json" id="kv-data">')
        body = text[text.index(">", start) + 1:text.index("</script>", start)]
        return json.loads(body)

    @staticmethod
    def paths(data):
        folders, tops = data["folders"], data["tops"]

        def folder_path(i):
            names = []
            while i >= 0:
                names.append(folders["n"][i])
                top, i = folders["t"][i], folders["p"][i]
            return tops[top] + data["sep"].join(reversed(names)) + data["sep"]

        return [(tops[-1 - f] if f < 0 else folder_path(f)) + name
                for f, name in zip(data["hits"]["f"], data["hits"]["n"])]

    def test_every_way_of_saving_gives_the_whole_data(self):
        pages = {}
        new_file = self.tmp + "/new.html"
        r = subprocess.run([SCAN, "-q", "--html=" + new_file, "--max-path=40", self.top],
                           capture_output=True, env=ENV, timeout=120)
        self.assertEqual(r.returncode, 1, r.stderr)
        with open(new_file, "rb") as f:
            pages["new file"] = f.read()
        r = subprocess.run([SCAN, "-q", "--html=-", "--max-path=40", self.top],
                           capture_output=True, env=ENV, timeout=120)
        self.assertEqual(r.returncode, 1, r.stderr)
        pages["standard output"] = r.stdout[r.stdout.index(b"<!DOCTYPE html>"):]
        in_place = self.tmp + "/linked.html"
        with open(in_place, "wb") as f:
            f.write(b"an older page\n" * 200000)
        os.link(in_place, self.tmp + "/second-name.html")
        r = subprocess.run([SCAN, "-q", "--html=" + in_place, "--max-path=40", self.top],
                           capture_output=True, env=ENV, timeout=120)
        self.assertEqual(r.returncode, 1, r.stderr)
        with open(self.tmp + "/second-name.html", "rb") as f:
            pages["written over in place"] = f.read()
        # Every file and folder breaks the limit.
        self.assertEqual(len(self.listing),
                         sum(len(d) + len(f) for _, d, f in os.walk(self.top)))
        for how, page in pages.items():
            with self.subTest(saved=how):
                self.assertGreater(len(page), 2 << 20)  # several pieces
                self.assertTrue(page.endswith(b"</body></html>\n"))
                data = self.data(page)
                self.assertEqual(self.paths(data), self.listing)
                self.assertEqual(len(data["hits"]["l"]), len(self.listing))
                self.assertEqual(data, self.data(pages["new file"]))


class HtmlProposal(unittest.TestCase):
    """A run that proposes renames shows them on its page, row for row as its list has them."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kestovar-html-propose-")
        top = cls.top = cls.tmp + "/share"
        deep = top + "/Projects of the department - legal archive/Quarterly reports 2019 (old, do not use)"
        for i in range(40):
            touch("%s/report number %02d of the financial year.docx" % (deep, i))
        touch(top + "/other/<b>markup</b> & a name long enough to be cut somewhere.txt")
        touch(top + "/other/a line\nbreak in a name that is long enough to be cut.txt")
        cls.list = cls.tmp + "/list.csv"
        cls.page = cls.tmp + "/page.html"
        r = subprocess.run([SCAN, "-q", "--propose=" + cls.list, "--html", cls.page, "100", top],
                           capture_output=True, env=ENV, timeout=120)
        assert r.returncode == 1, r.stderr
        cls.plain = cls.tmp + "/plain.html"
        r = subprocess.run([SCAN, "-q", "--html", cls.plain, "100", top], capture_output=True, env=ENV,
                           timeout=120)
        assert r.returncode == 1, r.stderr
        cls.browser = Browser()

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        shutil.rmtree(cls.tmp)

    def test_the_renames_of_the_list_in_its_order_with_the_hits_each_fixes(self):
        import csv
        with open(self.list, encoding="utf-8-sig", newline="") as f:
            renames = [r for r in csv.DictReader(f) if r["what"] == "rename"]
        self.assertGreater(len(renames), 20)
        wanted = []
        for r in renames:
            fixes = re.search(r"fixes (\d+) hits?$", r["reason"]).group(1)
            folder = r["path"][:len(r["path"]) - len(r["old name"])]
            wanted.append([fixes, r["old name"], r["new name"], folder])
        wanted = [[c.replace("\n", "<U+000A>") for c in row] for row in wanted]
        self.browser.open(self.page)
        self.assertEqual(self.browser.evaluate("document.getElementById('renames-count').textContent"),
                         str(len(renames)))
        heads = self.browser.evaluate("[...document.querySelectorAll('#renames-table .head > *')].map(h => h.textContent)")
        self.assertEqual(heads, ["Hits fixed", "Old name", "New name", "Folder"])
        drawn = self.browser.evaluate(ROWS % "renames-table")
        self.assertGreater(len(drawn), 5)
        self.assertLess(len(drawn), len(renames))  # only the rows on screen
        self.assertEqual(drawn, wanted[:len(drawn)])
        # The last rows, once scrolled to.
        self.browser.evaluate("(v => { v.scrollTop = v.scrollHeight; v.dispatchEvent(new Event('scroll')); })"
                              "(document.querySelector('#renames-table .view'))")
        self.browser.next_frames()
        drawn = self.browser.evaluate(ROWS % "renames-table")
        self.assertEqual(drawn[-1], wanted[-1])
        self.assertEqual(drawn, wanted[len(wanted) - len(drawn):])
        self.assertEqual(self.browser.evaluate("document.body.dataset.ready"), "1")

    def test_a_run_that_proposes_nothing_has_no_such_section(self):
        self.browser.open(self.plain)
        self.assertFalse(self.browser.evaluate("!!document.getElementById('renames')"))
        self.assertEqual(self.browser.evaluate("document.body.dataset.ready"), "1")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
