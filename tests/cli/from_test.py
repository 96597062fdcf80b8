#!/usr/bin/env python3
"""kestovar-scan --from as a subprocess: saved scans of three fixture "servers" read back
alone and merged, against the live runs that made them; and the saved scans it refuses.

    from_test.py KESTOVAR_SCAN
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import saved_scans  # noqa: E402

SCAN = os.path.abspath(sys.argv[1])
ENV = dict(os.environ, LC_ALL="C.UTF-8")

# Three servers, each a share of a different shape: deep folders, many names side by side,
# and a name that is no UTF-8.
SERVERS = {
    "alpha": ["projects/customer_relations_2019/quarterly_reports/draft_versions/final.docx",
              "projects/customer_relations_2019/quarterly_reports/summary_of_the_year.xlsx",
              "projects/short/a.txt"],
    "beta": ["archive/" + "department_%02d_minutes_of_the_meetings/notes.txt" % i
             for i in range(12)],
    "gamma": ["home/someone_with_a_long_user_name/Documents/\udce9t\udce9_photos/IMG_0001.JPG",
              "home/x/y.txt"],
}
THRESHOLD = "30"


def run(args, cwd):
    return subprocess.run([SCAN] + args, capture_output=True, timeout=300, env=ENV, cwd=cwd)


def sqlite(csv_path, query):
    out = subprocess.run(["sqlite3", ":memory:", "-cmd", ".import --csv " + csv_path + " hits",
                          query], capture_output=True, text=True, timeout=60, check=True)
    return [tuple(line.split("|")) for line in out.stdout.splitlines()]


class FromTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="from-")
        for server, files in SERVERS.items():
            for f in files:
                path = os.path.join(cls.root, server, f).encode("utf-8", "surrogateescape")
                os.makedirs(os.path.dirname(path), exist_ok=True)
                open(path, "wb").close()
        # Each server scanned as itself, with its label (gamma without one: its host names it).
        cls.live = {}
        for server in SERVERS:
            label = None if server == "gamma" else server
            host = server + "-host"
            saved_scans.saved_scan(SCAN, server + ".json", [THRESHOLD], [server], label=label,
                                   host=host, cwd=cls.root, env=ENV)
            live = run(["--csv=" + server + ".csv", "--txt=" + server + ".txt", THRESHOLD,
                        server], cls.root)
            plan = run(["--plan", THRESHOLD, server], cls.root)
            cls.live[server] = (live, plan)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def path(self, name):
        return os.path.join(self.root, name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def test_one_saved_scan_gives_what_the_live_run_gave(self):
        # gamma has no label: its CSV keeps the live run's columns, and every output matches.
        live, plan = self.live["gamma"]
        got = run(["--from=gamma.json", "--csv=g.csv", "--txt=g.txt"], self.root)
        self.assertEqual(got.returncode, live.returncode, got.stderr)
        self.assertEqual(got.stdout, live.stdout)
        self.assertEqual(self.read("g.csv"), self.read("gamma.csv"))
        self.assertEqual(self.read("g.txt"), self.read("gamma.txt"))
        got_plan = run(["--from=gamma.json", "--plan"], self.root)
        self.assertEqual(got_plan.stdout, plan.stdout)
        # A name that is no UTF-8 comes back as its exact bytes, through "path_base64".
        raw = run(["--from=gamma.json", "--null"], self.root)
        self.assertIn(b"/\xe9t\xe9_photos/IMG_0001.JPG\0", raw.stdout)

    def test_propose_looks_identities_up_as_a_live_run_does(self):
        live = run(["--propose=live-p.csv", THRESHOLD, "alpha"], self.root)
        got = run(["--from=alpha.json", "--propose=got-p.csv"], self.root)
        self.assertEqual(got.returncode, live.returncode, got.stderr)
        self.assertIn(b"Proposed ", got.stderr)
        self.assertEqual(self.read("got-p.csv"), self.read("live-p.csv"))
        self.assertIn(b"\r\nrename,", self.read("got-p.csv"))

    def test_merged_csv_counts_each_server_as_its_own_run(self):
        args = ["--from=%s.json" % s for s in SERVERS] + ["--csv=merged.csv", "--docx=m.docx"]
        got = run(args, self.root)
        self.assertEqual(got.returncode, 1, got.stderr)
        names = {"alpha": "alpha", "beta": "beta", "gamma": "gamma-host"}
        counts = dict(sqlite(self.path("merged.csv"),
                             "select label, count(*) from hits group by label"))
        for server, name in names.items():
            own = sqlite(self.path(server + ".csv"), "select count(*), sum(length) from hits")
            mine = sqlite(self.path("merged.csv"), "select count(*), sum(length) from hits "
                          "where label = '%s'" % name)
            self.assertEqual(mine, own, server)
            self.assertGreater(int(counts[name]), 0)
        self.assertEqual(set(counts), set(names.values()))
        # Rows keep their server's order, servers in the order given.
        rows = sqlite(self.path("merged.csv"), "select label from hits")
        order = [r[0] for i, r in enumerate(rows) if i == 0 or rows[i - 1] != r]
        self.assertEqual(order, ["alpha", "beta", "gamma-host"])
        self.assertTrue(os.path.getsize(self.path("m.docx")) > 0)

    def test_merged_plan_ranks_within_each_source(self):
        got = run(["--from=%s.json" % s for s in SERVERS] + ["--plan"], self.root)
        self.assertEqual(got.returncode, 1, got.stderr)
        lines = got.stdout.decode("utf-8", "surrogateescape").splitlines()
        head = lines[0].split("\t")
        self.assertEqual(head[-2:], ["source", "folder"])
        by_source = {}
        for line in lines[1:]:
            fields = line.split("\t")
            by_source.setdefault(fields[-2], []).append(fields[:-2] + fields[-1:])
        for server, name in {"alpha": "alpha", "beta": "beta", "gamma": "gamma-host"}.items():
            own = self.live[server][1].stdout.decode("utf-8", "surrogateescape").splitlines()
            self.assertEqual(by_source[name], [line.split("\t") for line in own[1:]], server)

    def test_merged_html_totals_per_source(self):
        got = run(["--from=%s.json" % s for s in SERVERS] + ["--html=m.html", "-q"], self.root)
        self.assertEqual(got.returncode, 1, got.stderr)
        page = self.read("m.html").decode()
        data = json.loads(page.split('id="kv-data">', 1)[1].split("</script>", 1)[0])
        self.assertEqual(data["sources"], ["alpha", "beta", "gamma-host"])
        tops = data["topSource"]
        self.assertEqual(len(tops), 3)
        # Each hit's source through its folder line: per source, the live run's count.
        folders_top = data["folders"]["t"]
        per = [0, 0, 0]
        for f in data["hits"]["f"]:
            per[tops[-1 - f] if f < 0 else tops[folders_top[f]]] += 1
        for i, server in enumerate(SERVERS):
            own = len(self.read(server + ".csv").splitlines()) - 1
            self.assertEqual(per[i], own, server)
            self.assertIn("<th>%s</th><td>%s-host</td><td>%d</td>" %
                          (data["sources"][i], server, own), page)
        self.assertIn('<select id="source-filter"', page)

    def test_merged_html_shows_one_source_at_a_time_in_a_browser(self):
        from cdp_browser import Browser
        run(["--from=%s.json" % s for s in SERVERS] + ["--html=b.html", "-q"], self.root)
        rows = ("[...document.querySelectorAll('#%s .r:not([hidden])')]"
                ".map(r => [...r.children].map(c => c.textContent))")
        total = sum(len(self.read(s + ".csv").splitlines()) - 1 for s in SERVERS)
        beta = len(self.read("beta.csv").splitlines()) - 1
        with Browser() as browser:
            browser.open(self.path("b.html"))
            head = browser.evaluate("[...document.querySelectorAll('#hits-table .head > *')]"
                                    ".map(c => c.textContent)")
            self.assertIn("Source", head)
            browser.evaluate("(s => { s.value = '1'; s.dispatchEvent(new Event('change')); })"
                             "(document.getElementById('source-filter'))")
            browser.next_frames()
            count = browser.evaluate("document.getElementById('hits-count').textContent")
            self.assertTrue(count.startswith("%d of %d long paths" % (beta, total)), count)
            at = head.index("Source")
            hits = browser.evaluate(rows % "hits-table")
            self.assertTrue(hits and all(r[at] == "beta" for r in hits), hits)
            plan = browser.evaluate(rows % "plan-table")
            self.assertTrue(plan and all("beta" in r for r in plan), plan)
            self.assertEqual([r[0] for r in plan], [str(i + 1) for i in range(len(plan))])

    def test_rules_run_is_measured_again_with_its_rules(self):
        rules = ["--target=windows", "--max-path=40"]
        saved_scans.saved_scan(SCAN, "rules.json", rules, ["alpha", "beta"], label="r",
                               cwd=self.root, env=ENV)
        live = run(rules + ["--csv=rules-live.csv", "alpha", "beta"], self.root)
        got = run(["--from=rules.json", "--csv=rules-got.csv"], self.root)
        self.assertEqual(got.returncode, live.returncode, got.stderr)
        self.assertEqual(got.stdout, live.stdout)
        live_rows = self.read("rules-live.csv").split(b"\r\n")
        got_rows = self.read("rules-got.csv").split(b"\r\n")
        self.assertEqual([r + b",label" if i == 0 else r + b",r" for i, r in
                          enumerate(live_rows) if r], [r for r in got_rows if r])
        # A threshold scan and a rules scan do not merge.
        mixed = run(["--from=alpha.json", "--from=rules.json"], self.root)
        self.assertEqual(mixed.returncode, 2)
        self.assertIn(b"rules.json: line 1: made with '--target=windows --max-path=40'",
                      mixed.stderr)

    def test_merged_json_is_a_saved_scan_of_its_own(self):
        got = run(["--from=%s.json" % s for s in SERVERS] + ["--json=all.json", "--csv=all.csv"],
                  self.root)
        self.assertEqual(got.returncode, 1, got.stderr)
        head = json.loads(self.read("all.json").split(b"\n", 1)[0])
        self.assertEqual(head["operands"], list(SERVERS))
        again = run(["--from=all.json", "--csv=again.csv"], self.root)
        self.assertEqual(again.returncode, 1, again.stderr)
        self.assertEqual(again.stdout, got.stdout)
        # One scan now, without a label: the rows are the merged rows without theirs.
        self.assertEqual(self.read("again.csv").split(b"\r\n"),
                         [r.rsplit(b",", 1)[0] for r in self.read("all.csv").split(b"\r\n")
                          if r] + [b""])

    def test_baseline_of_a_replay(self):
        hits = len(self.read("beta.csv").splitlines()) - 1
        got = run(["--from=beta.json", "--baseline=beta.csv"], self.root)
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertIn(b"0 new, %d found before too, 0 gone" % hits, got.stderr)
        # Against an older list that lacks some: those are new, and the exit status says so.
        with open(self.path("older.csv"), "wb") as f:
            f.write(b"\r\n".join(self.read("beta.csv").split(b"\r\n")[:-4]) + b"\r\n")
        got = run(["--from=beta.json", "--baseline=older.csv"], self.root)
        self.assertEqual(got.returncode, 1, got.stderr)
        self.assertIn(b"3 new, %d found before too, 0 gone" % (hits - 3), got.stderr)

    def test_empty_scan(self):
        saved_scans.write(self.path("empty.json"),
                          saved_scans.header("empty", "h", ["nothing"], threshold=30,
                                             checked=5), [])
        got = run(["--from=empty.json", "--csv=e.csv", "--html=e.html", "--plan"], self.root)
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertEqual(self.read("e.csv"), b"\xef\xbb\xbfpath,length,label\r\n")
        self.assertIn(b"5 entries checked, 0 long paths", got.stderr)
        merged = run(["--from=empty.json", "--from=beta.json", "--csv=e2.csv"], self.root)
        self.assertEqual(merged.returncode, 1, merged.stderr)
        self.assertEqual(sqlite(self.path("e2.csv"), "select label, count(*) from hits group "
                                "by label"),
                         [("beta", str(len(self.read("beta.csv").splitlines()) - 1))])

    def test_refusals_name_the_file_and_line(self):
        head = saved_scans.header("x", "h", ["beta"], threshold=30, hits=2)
        good = {"path": "beta/archive", "length": 31}
        cases = [
            # name, header, records, what stderr says
            ("no-header", None, [good], b"line 1: no header record"),
            ("schema", dict(head, schema="kestovar-scan/2"), [good],
             b"line 1: schema 'kestovar-scan/2' is not one this kestovar-scan reads"),
            ("damaged", head, [good, '{"path":"beta/archive/x","len'],
             b"line 3: a damaged record"),
            ("not-json", head, [good, "garbage"], b"line 3: a damaged record"),
            ("second-header", head, [good, head], b"line 3: a second header"),
            ("cut-short", dict(head, counts=dict(head["counts"], hits=3)), [good, good],
             b"the header counts 3 hits, the file holds 2"),
            ("outside", head, [good, {"path": "elsewhere/x", "length": 40}],
             b"line 3: 'elsewhere/x' lies beneath none of the folders"),
            ("short", head, [good, {"path": "beta/abc", "length": 8}],
             b"line 3: its length 8 is not over the header's threshold 30"),
            ("no-rules", dict(head, threshold=None), [], b"line 1: the header holds neither"),
            ("bad-operands", dict(head, operands="beta"), [], b"line 1: the header's \"operands\""),
        ]
        for name, h, records, said in cases:
            with self.subTest(name):
                file = name + ".json"
                if h is None:
                    saved_scans.write(self.path(file), records[0], records[1:])
                else:
                    saved_scans.write(self.path(file), h, records)
                if os.path.exists(self.path("r.csv")):
                    os.remove(self.path("r.csv"))
                got = run(["--from=beta.json", "--from=" + file, "--csv=r.csv"], self.root)
                self.assertEqual(got.returncode, 2, got.stderr)
                self.assertIn(b"kestovar-scan: " + file.encode() + b": ", got.stderr)
                self.assertIn(said, got.stderr)
                self.assertFalse(os.path.exists(self.path("r.csv")), "no report from part of it")
        open(self.path("zero.json"), "w").close()
        got = run(["--from=zero.json"], self.root)
        self.assertEqual(got.returncode, 2)
        self.assertIn(b"kestovar-scan: zero.json: line 1: an empty file", got.stderr)

    def test_usage_errors(self):
        for args, said in [
            (["--from=beta.json", "30", "beta"], b"--from takes the place of THRESHOLD"),
            (["--from=beta.json", "--max-path=9"], b"--from takes no rules"),
            (["--from=beta.json", "--exclude=x"], b"--from walks no folders"),
            (["--from=beta.json", "--csv=beta.json"], b"name the same file"),
            (["--from=missing.json"], b"missing.json: cannot open it"),
        ]:
            with self.subTest(args=args):
                got = run(args, self.root)
                self.assertEqual(got.returncode, 2)
                self.assertIn(said, got.stderr)
        # The saved scan's rules are a run's rules: the replacement character is checked too.
        saved_scans.write(self.path("windows.json"),
                          saved_scans.header("w", "h", ["beta"], rules=["--target=windows"]), [])
        got = run(["--from=windows.json", "--propose=p.csv", "--replace-char=:"], self.root)
        self.assertEqual(got.returncode, 2)
        self.assertIn(b"--replace-char ':' is refused by", got.stderr)
        with open(self.path("beta.json"), "rb") as f:
            self.assertTrue(f.readline().startswith(b'{"record":"header"'))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
