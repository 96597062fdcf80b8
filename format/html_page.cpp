// The style and the script of the HTML report. The script reads the data block that the
// writer puts before it, composes the folders' paths once, and draws the two tables with a
// pool of row elements that scrolling refills: the rows on screen are all there is.
#include "html_report.h"

namespace kestovar {

using namespace check;

// The script relies on several rules here. VTable reads --row and divides the scroll position by
// it, so rows must keep that exact height and must not wrap. It sets --cols on the table's root,
// which the heading and each row use as their grid. .win is positioned absolutely so that moving
// it does not change the scroll height, which the spacer alone sets. Without the .r[hidden] rule,
// display:grid would override the hidden attribute and leave spare pool rows on screen. In a split
// cell .d shrinks first, so the name in .b stays readable.
const char kHtmlStyle[] = R"CSS(
:root { --ink:#1d2330; --soft:#5b6475; --line:#dde1e8; --band:#f4f6f9; --accent:#2f6fd6;
        --fix:#2f6fd6; --rest:#c9d6ee; --warn:#c2410c; --row:20px; }
* { box-sizing:border-box; }
body { margin:0; font:14px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"Noto Sans",sans-serif;
       color:var(--ink); background:#fff; }
header { padding:18px 28px 12px; border-bottom:1px solid var(--line); background:var(--band); }
h1 { margin:0 0 4px; font-size:20px; font-weight:600; }
h2 { margin:0 0 10px; font-size:16px; font-weight:600; }
.sub { color:var(--soft); }
main { padding:8px 28px 40px; max-width:1500px; }
section { margin:22px 0; }
.cards { display:flex; flex-wrap:wrap; gap:12px; margin:8px 0 14px; }
.card { border:1px solid var(--line); border-radius:6px; padding:8px 14px; min-width:150px; }
.card b { display:block; font-size:20px; font-weight:600; }
.card span { color:var(--soft); font-size:12px; }
.card.warn b { color:var(--warn); }
table.facts { border-collapse:collapse; }
table.facts th { text-align:left; font-weight:500; color:var(--soft); padding:2px 16px 2px 0;
                 vertical-align:top; white-space:nowrap; }
table.facts td { padding:2px 16px 2px 0; vertical-align:top; }
.mono, .vt .path { font-family:ui-monospace,"SFMono-Regular",Menlo,Consolas,"DejaVu Sans Mono",monospace;
                   font-size:12.5px; }
.charts { display:grid; grid-template-columns:repeat(auto-fit,minmax(520px,1fr)); gap:24px; }
svg { display:block; width:100%; height:auto; }
svg text { font:11px system-ui,sans-serif; fill:var(--ink); }
svg .fix { fill:var(--fix); } svg .rest { fill:var(--rest); } svg .bar { fill:#7d93b8; }
svg .limit { stroke:var(--warn); stroke-width:1.5; stroke-dasharray:4 3; }
svg .limit-label { fill:var(--warn); font-weight:600; }
svg .axis { stroke:#9aa3b2; stroke-width:1; }
svg .rank { fill:var(--soft); font-variant-numeric:tabular-nums; }
.legend { color:var(--soft); font-size:12px; margin-top:4px; }
.legend i { display:inline-block; width:10px; height:10px; margin:0 4px 0 10px; vertical-align:-1px; }
.tools { display:flex; align-items:center; gap:12px; margin-bottom:6px; }
.tools input { font:inherit; padding:4px 8px; width:360px; max-width:60vw;
               border:1px solid #b8c0cc; border-radius:4px; }
.tools .count { color:var(--soft); }
.vt { border:1px solid var(--line); border-radius:4px; }
.vt .head, .vt .r { display:grid; grid-template-columns:var(--cols); column-gap:12px;
                    padding:0 10px; align-items:center; }
.vt .head { height:28px; background:var(--band); border-bottom:1px solid var(--line);
            font-weight:600; font-size:12.5px; }
.vt .head button { font:inherit; border:0; background:none; padding:0; cursor:pointer;
                   color:var(--accent); text-align:inherit; }
.vt .view { position:relative; overflow:auto; max-height:var(--h,60vh); min-height:calc(2 * var(--row));
            outline:none; }
.vt .view:focus-visible { box-shadow:inset 0 0 0 2px var(--accent); }
.vt .win { position:absolute; left:0; right:0; top:0; will-change:transform; }
.vt .r { height:var(--row); font-size:12.5px; white-space:nowrap; }
.vt .r[hidden] { display:none; }
.vt .r:nth-child(even) { background:#fafbfc; }
.vt .r:hover { background:#eef3fc; }
.vt .r > span { overflow:hidden; text-overflow:ellipsis; }
.vt .r > span.split { display:flex; min-width:0; }
.vt .split .d { flex:0 1 auto; min-width:1ch; overflow:hidden; text-overflow:ellipsis; }
.vt .split .b { flex:0 0 auto; max-width:calc(100% - 3ch); overflow:hidden; text-overflow:ellipsis; }
.vt .none { color:var(--soft); }
.vt .n { text-align:right; font-variant-numeric:tabular-nums; }
.vt .new { color:var(--warn); font-weight:600; }
.vt .old { color:var(--soft); }
.vt .empty { padding:14px; color:var(--soft); }
)CSS";

// Parents must precede children in D.folders, as fpath is filled in one pass. A hit's folder of -1
// means tops[0], -2 tops[1]. Rows of 20px pass kMax beyond 400,000: a million rows are
// 20,000,000px high, so in a 600px view the last scroll position, 7,999,400, maps to 19,999,400,
// row 999,970, and the final 30 rows show. byLength is a counting sort that keeps equal lengths in
// their given order. The plan is drawn before the hits' variables are set, so its columns must not
// use them. kHtmlRenamesScript uses VTable, fmt and visible from this scope.
const char kHtmlScript[] = R"JS(
(function () {
"use strict";
var D = JSON.parse(document.getElementById("kv-data").textContent);
var sep = D.sep, tops = D.tops, F = D.folders, H = D.hits, P = D.plan;
var nf = F.n.length, nh = H.n.length, fmt = new Intl.NumberFormat("en");

// Each folder's path, from its parent's; a hit's path from its folder's.
var fpath = new Array(nf);
for (var i = 0; i < nf; i++)
  fpath[i] = (F.p[i] < 0 ? tops[F.t[i]] : fpath[F.p[i]] + sep) + F.n[i];
var hf = Int32Array.from(H.f), hl = Int32Array.from(H.l), ho = Int32Array.from(H.o);
function hitPath(i) { var f = hf[i]; return f < 0 ? tops[-1 - f] + H.n[i] : fpath[f] + sep + H.n[i]; }
// What a name holds that would draw as nothing or as a plain space (a control character, a
// line or paragraph separator, a no-break or zero-width space, a direction mark) is shown for
// what it is, as <U+2028>, in any font. Searching still looks at the text itself.
var unseen = /[\u0000-\u001f\u007f\u0085\u00a0\u2028\u2029\u200b-\u200f\u202a-\u202e\u2066-\u2069\ufeff]/g;
function visible(s) {
  unseen.lastIndex = 0;
  if (!unseen.test(s)) return s;
  return s.replace(unseen, function (c) {
    return "<U+" + c.charCodeAt(0).toString(16).toUpperCase().padStart(4, "0") + ">";
  });
}
// A path drawn as its folder, cut at its end where there is no room, and its name whole.
function hitSplit(i) {
  var f = hf[i];
  return [visible(f < 0 ? tops[-1 - f] : fpath[f] + sep), visible(H.n[i])];
}
function folderSplit(f) {
  return [visible(F.p[f] < 0 ? tops[F.t[f]] : fpath[F.p[f]] + sep), visible(F.n[f])];
}
var ruleText = new Map();
function rulesOf(i) {
  var m = H.r[i], t = ruleText.get(m);
  if (t === undefined) {
    var names = [];
    for (var r = 0; r < D.rules.length; r++) if (m & (1 << r)) names.push(D.rules[r]);
    t = names.join(", "); ruleText.set(m, t);
  }
  return t;
}

// A table that draws only the rows in view. Browsers cap an element's height, so past
// kMax pixels the scroll position is scaled onto the rows.
var kMax = 8000000;
function VTable(root, cols) {
  this.cols = cols; this.idx = null; this.n = 0;
  root.classList.add("vt");
  root.style.setProperty("--cols", cols.map(function (c) { return c.w; }).join(" "));
  var head = document.createElement("div"); head.className = "head";
  var self = this;
  cols.forEach(function (c) {
    var h = document.createElement(c.sort ? "button" : "span");
    h.textContent = c.title; if (c.n) h.className = "n";
    if (c.sort) { h.type = "button"; h.addEventListener("click", function () { c.sort(h); }); c.button = h; }
    head.appendChild(h);
  });
  this.view = document.createElement("div"); this.view.className = "view"; this.view.tabIndex = 0;
  this.spacer = document.createElement("div");
  this.win = document.createElement("div"); this.win.className = "win";
  this.view.appendChild(this.spacer); this.view.appendChild(this.win);
  this.empty = document.createElement("div"); this.empty.className = "empty";
  root.appendChild(head); root.appendChild(this.view);
  this.rowH = parseFloat(getComputedStyle(root).getPropertyValue("--row")) || 20;
  this.pool = [];
  var pending = false;
  this.view.addEventListener("scroll", function () {
    if (!pending) { pending = true; requestAnimationFrame(function () { pending = false; self.draw(); }); }
  }, { passive: true });
  window.addEventListener("resize", function () { self.draw(); });
}
VTable.prototype.setRows = function (idx, emptyText) {
  this.idx = idx; this.n = idx.length;
  this.full = this.n * this.rowH;
  this.spacer.style.height = Math.min(this.full, kMax) + "px";
  this.empty.textContent = emptyText || "";
  if (this.n === 0) this.win.appendChild(this.empty); else if (this.empty.parentNode) this.empty.remove();
  this.view.scrollTop = 0;
  this.draw();
};
VTable.prototype.draw = function () {
  var viewH = this.view.clientHeight || 400, top = this.view.scrollTop;
  var shown = Math.min(this.full, kMax);
  var virt = top;
  if (this.full > kMax && shown > viewH) virt = top * (this.full - viewH) / (shown - viewH);
  var first = Math.floor(virt / this.rowH), shift = virt - first * this.rowH;
  var count = Math.ceil(viewH / this.rowH) + 1;
  while (this.pool.length < count) {
    var r = document.createElement("div"); r.className = "r";
    this.cols.forEach(function (c) {
      var s = document.createElement("span"); s.className = c.cls || "";
      if (c.split) {
        s.classList.add("split");
        var d = document.createElement("span"), b = document.createElement("span");
        d.className = "d"; b.className = "b"; s.appendChild(d); s.appendChild(b);
      }
      r.appendChild(s);
    });
    this.win.appendChild(r); this.pool.push(r);
  }
  this.win.style.transform = "translateY(" + (top - shift) + "px)";
  for (var k = 0; k < this.pool.length; k++) {
    var row = this.pool[k], at = first + k;
    if (k >= count || at >= this.n) { row.hidden = true; continue; }
    row.hidden = false;
    var item = this.idx[at];
    for (var c = 0; c < this.cols.length; c++) {
      var col = this.cols[c], cell = row.children[c];
      if (col.split) {
        var parts = col.split(item), d = cell.firstChild, b = cell.lastChild;
        if (d.textContent !== parts[0]) d.textContent = parts[0];
        if (b.textContent !== parts[1]) b.textContent = parts[1];
        cell.title = parts[0] + parts[1];
        continue;
      }
      var text = col.get(item, at);
      if (cell.textContent !== text) cell.textContent = text;
      if (col.title_ok) cell.title = text;
      if (col.clsOf) cell.className = col.clsOf(item);
    }
  }
};

// Saved scans merged: each folder line's source; the plan comes source by source, ranked
// within each, and one source can be shown alone.
var srcOfTop = D.topSource || null, srcPick = -1;
function hitSource(i) { var f = hf[i]; return srcOfTop[f < 0 ? -1 - f : F.t[f]]; }
function planSource(i) { return srcOfTop[F.t[P.f[i]]]; }
var planRank = new Uint32Array(P.f.length);
for (var i = 0, last = -1, k = 0; i < planRank.length; i++) {
  var s = srcOfTop ? planSource(i) : 0;
  if (s !== last) { k = 0; last = s; }
  planRank[i] = ++k;
}

// The plan.
var R = D.rules.length, planCols = [
  { title: "Rank", w: "52px", n: 1, cls: "n", get: function (i) { return fmt.format(planRank[i]); } },
  { title: "Fixes", w: "72px", n: 1, cls: "n", get: function (i) { return fmt.format(P.x[i]); } },
  { title: "Beneath", w: "72px", n: 1, cls: "n", get: function (i) { return fmt.format(P.h[i]); } },
  { title: "Unfixable", w: "76px", n: 1, cls: "n", get: function (i) { return fmt.format(P.u[i]); } }];
// A folder that fixes nothing alone has nothing to lose: a dash, not a 0 that reads as done.
function fixesNone(i) { return P.h[i] === P.u[i]; }
D.planRules.forEach(function (name, r) {
  planCols.push({ title: "Lose" + (name ? " " + name : "") + " (" + D.planUnits[r] + ")",
                  w: "minmax(90px,max-content)", n: 1, cls: "n",
                  get: function (i) { return fixesNone(i) ? "\u2014" : fmt.format(P.l[i * D.planRules.length + r]); },
                  clsOf: function (i) { return fixesNone(i) ? "n none" : "n"; } });
});
if (srcOfTop) planCols.push({ title: "Source", w: "minmax(80px,max-content)",
                             get: function (i) { return D.sources[planSource(i)]; } });
planCols.push({ title: "Folder", w: "minmax(0,1fr)", cls: "path",
                split: function (i) { return folderSplit(P.f[i]); } });
var planTable = new VTable(document.getElementById("plan-table"), planCols);
var planAll = new Uint32Array(P.f.length);
for (var i = 0; i < planAll.length; i++) planAll[i] = i;
function pick(idx, sourceOf) {
  if (srcPick < 0) return idx;
  var out = new Uint32Array(idx.length), n = 0;
  for (var k = 0; k < idx.length; k++) if (sourceOf(idx[k]) === srcPick) out[n++] = idx[k];
  return out.subarray(0, n);
}
function refreshPlan() { planTable.setRows(pick(planAll, planSource), "No folder lies above a long path."); }
refreshPlan();

// The hits: walk order, or by length either way; filtered by text, ignoring case.
var order = "walk", query = "", lowNames = null, lowFolders = null, lowTops = null;
// Length and Over count in one unit, which the headings name: in a rules run the path as its
// destination counts it in the first path limit's unit, and how far over the path limits in
// that unit it is (a dash for a path that keeps them and breaks another rule).
var lengthTitle = "Length (" + D.lengthUnit + ")", overTitle = D.overRule ? "Over " + D.overRule : "Over";
// Every row is a grid of its own: a column is as wide in each, from its heading's text.
function headWidth(text, least) { return Math.max(least, Math.ceil(text.length * 7.2) + 22) + "px"; }
var lengthCol = { title: lengthTitle, w: headWidth(lengthTitle, 70), n: 1, cls: "n", get: function (i) { return fmt.format(hl[i]); },
                  sort: function () { order = order === "desc" ? "asc" : order === "asc" ? "walk" : "desc"; refresh(); } };
var hitCols = [lengthCol,
  { title: overTitle, w: headWidth(overTitle, 56), n: 1, cls: "n",
    get: function (i) { return D.overRule && ho[i] === 0 ? "\u2014" : fmt.format(ho[i]); } }];
if (D.rules.length > 1) hitCols.push({ title: "Rules broken", w: "minmax(120px,max-content)", get: rulesOf });
if (D.marks) hitCols.push({ title: "Since", w: "50px",
                            get: function (i) { return H.m[i] === 1 ? "new" : "before"; },
                            clsOf: function (i) { return H.m[i] === 1 ? "new" : "old"; } });
if (srcOfTop) hitCols.push({ title: "Source", w: "minmax(80px,max-content)",
                            get: function (i) { return D.sources[hitSource(i)]; } });
hitCols.push({ title: "Path", w: "minmax(0,1fr)", cls: "path", split: hitSplit });
var hitTable = new VTable(document.getElementById("hits-table"), hitCols);
var countText = document.getElementById("hits-count");

function matches(q) {
  if (!lowNames) {
    lowNames = H.n.map(function (s) { return s.toLowerCase(); });
    lowFolders = fpath.map(function (s) { return s.toLowerCase(); });
    lowTops = tops.map(function (s) { return s.toLowerCase(); });
  }
  var out = new Uint32Array(nh), n = 0, edge = q.length - 1, lsep = sep.toLowerCase();
  for (var i = 0; i < nh; i++) {
    var f = hf[i], dir = f < 0 ? lowTops[-1 - f] : lowFolders[f], name = lowNames[i];
    // A match lies in the folder's path, in the name, or across the join of the two.
    if (dir.indexOf(q) >= 0 || name.indexOf(q) >= 0 ||
        (edge > 0 && (dir.slice(-edge) + (f < 0 ? "" : lsep) + name.slice(0, edge)).indexOf(q) >= 0))
      out[n++] = i;
  }
  return out.subarray(0, n);
}
function byLength(idx, descending) {
  var max = 0;
  for (var k = 0; k < idx.length; k++) if (hl[idx[k]] > max) max = hl[idx[k]];
  var start = new Uint32Array(max + 2);
  for (var k = 0; k < idx.length; k++) start[(descending ? max - hl[idx[k]] : hl[idx[k]]) + 1]++;
  for (var v = 1; v < start.length; v++) start[v] += start[v - 1];
  var out = new Uint32Array(idx.length);
  for (var k = 0; k < idx.length; k++) out[start[descending ? max - hl[idx[k]] : hl[idx[k]]]++] = idx[k];
  return out;
}
var all = new Uint32Array(nh);
for (var i = 0; i < nh; i++) all[i] = i;
function refresh() {
  var idx = query ? matches(query) : all;
  if (srcOfTop) idx = pick(idx, hitSource);
  if (order !== "walk") idx = byLength(idx, order === "desc");
  lengthCol.button.textContent = lengthTitle + (order === "desc" ? " \u25BC" : order === "asc" ? " \u25B2" : "");
  lengthCol.button.title = "Sort by length: " + (order === "walk" ? "longest first" : order === "desc" ? "shortest first" : "in the order found");
  countText.textContent = (query || srcPick >= 0 ? fmt.format(idx.length) + " of " : "") + fmt.format(nh) +
                          (nh === 1 ? " long path" : " long paths") +
                          (order === "walk" ? ", in the order found" : order === "desc" ? ", longest first" : ", shortest first");
  hitTable.setRows(idx, query ? "No long path holds \u201C" + query + "\u201D." : "No long path was found.");
}
var timer = 0, input = document.getElementById("hits-filter");
input.addEventListener("input", function () {
  clearTimeout(timer);
  timer = setTimeout(function () { query = input.value.toLowerCase(); refresh(); }, 150);
});
refresh();
var sourceFilter = document.getElementById("source-filter");
if (sourceFilter) sourceFilter.addEventListener("change", function () {
  srcPick = +sourceFilter.value;
  refreshPlan();
  refresh();
});

// The earlier list's long paths that this run did not find.
if (D.marks) {
  var goneTable = new VTable(document.getElementById("gone-table"), [
    { title: "Path", w: "minmax(0,1fr)", cls: "path", title_ok: 1,
      get: function (i) { return visible(D.gone[i]); } }]);
  var goneIdx = new Uint32Array(D.gone.length);
  for (var i = 0; i < goneIdx.length; i++) goneIdx[i] = i;
  goneTable.setRows(goneIdx, "No long path of the earlier list is gone.");
}
document.body.dataset.openMs = Math.round(performance.now());
document.body.dataset.ready = "1";
})();
)JS";

// The table of a proposal's renames, put into kHtmlScript just before the page says it is
// ready, on a page that has them; the pages of other runs keep the script as it is.
const char kHtmlRenamesScript[] = R"JS(
// A proposal's renames, in the order of its list.
if (D.renames) {
  var RN = D.renames;
  var renameTable = new VTable(document.getElementById("renames-table"), [
    { title: "Hits fixed", w: "84px", n: 1, cls: "n", get: function (i) { return fmt.format(RN.x[i]); } },
    { title: "Old name", w: "minmax(0,1fr)", cls: "path", title_ok: 1, get: function (i) { return visible(RN.o[i]); } },
    { title: "New name", w: "minmax(0,1fr)", cls: "path", title_ok: 1, get: function (i) { return visible(RN.n[i]); } },
    { title: "Folder", w: "minmax(0,1.5fr)", cls: "path", title_ok: 1, get: function (i) { return visible(RN.d[RN.f[i]]); } }]);
  var renameIdx = new Uint32Array(RN.x.length);
  for (var i = 0; i < renameIdx.length; i++) renameIdx[i] = i;
  renameTable.setRows(renameIdx, "No rename is proposed.");
}
)JS";

} // namespace kestovar
