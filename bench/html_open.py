#!/usr/bin/env python3
"""Opens an HTML report in headless chromium until its tables are drawn; prints the seconds
that took as seen from here, the page's own time to ready, and the time a scroll to the middle
of the list and a filter take. Not a test.

    html_open.py REPORT.html [ROUNDS]
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from cdp_browser import Browser  # noqa: E402

path = sys.argv[1]
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
best = None
with Browser() as b:
    for _ in range(rounds):
        b.call("Page.navigate", {"url": "about:blank"}, session=True)
        seconds = b.open(path)
        page_ms = int(b.evaluate("document.body.dataset.openMs"))
        scroll_ms = b.evaluate("""new Promise(r => { const v = document.querySelector('#hits-table .view');
            const t = performance.now(); v.scrollTop = v.scrollHeight / 2;
            requestAnimationFrame(() => requestAnimationFrame(() => r(performance.now() - t))); })""")
        filter_ms = b.evaluate("""new Promise(r => { const i = document.getElementById('hits-filter');
            const t = performance.now(); i.value = 'invoice'; i.dispatchEvent(new Event('input'));
            const c = document.getElementById('hits-count'), before = c.textContent;
            (function wait() { if (c.textContent !== before) r(performance.now() - t - 150);
                               else setTimeout(wait, 5); })(); })""")
        rows = b.evaluate("document.querySelectorAll('#hits-table .r:not([hidden])').length")
        heap = b.evaluate("performance.memory ? performance.memory.usedJSHeapSize : 0")
        figures = (seconds, page_ms, scroll_ms, filter_ms, rows, heap)
        if best is None or figures[0] < best[0]:
            best = figures
print("open %.2fs (page ready at %d ms), a scroll to the middle drawn in %.0f ms, "
      "a filter in %.0f ms, %d rows drawn, JS heap %.0f MB" %
      (best[0], best[1], best[2], best[3], best[4], best[5] / 1e6))
