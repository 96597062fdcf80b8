/*
 * Renders a scan's results as one HTML page with inline style and script: summary tables, two SVG
 * charts drawn here, and a JSON block that holds the rows of the large tables. HtmlHits::add and
 * HtmlRenames::add run first and gather rows into parallel columns, with names already escaped for
 * JSON. render_html_report then writes the page from top to bottom into one buffer and passes it
 * to a callback each time it is full; an overload joins the pieces into a string. Folder indexes
 * in the hits and the plan point into the PlanBuilder, so all three must come from the same scan.
 */
#include "html_report.h"

#include "decimal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace kestovar {

using namespace check;

namespace {

// Puts a comma before each digit that has a multiple of three digits left, counting itself; the
// test on i keeps one from leading the number. For 1234567 the commas fall at i = 1 (6 left) and i
// = 4 (3 left), giving 1,234,567, while 999 gets none.
std::string grouped(std::uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

// Text in an element or an attribute value.
void append_html(std::string& out, std::string_view text) {
    // Works byte by byte, which is sound for UTF-8: the five escaped characters are ASCII, and no
    // byte of a multi-byte character has an ASCII value. Both kinds of quote are escaped, so the
    // result fits an attribute quoted either way.
    for (const char c : text) {
        switch (c) {
        case '&':
            out.append("&amp;");
            break;
        case '<':
            out.append("&lt;");
            break;
        case '>':
            out.append("&gt;");
            break;
        case '"':
            out.append("&quot;");
            break;
        case '\'':
            out.append("&#39;");
            break;
        default:
            out.push_back(c);
        }
    }
}

// For use inside string concatenations; append_html avoids the temporary where the text goes
// straight to the output.
std::string html(std::string_view text) {
    std::string out;
    append_html(out, text);
    return out;
}

// The body of a JSON string inside a script element: "<" is escaped too, so that no text of
// a name can close the element.
void append_json_body(std::string& out, std::string_view utf8) {
    // Runs of bytes that need no escape are copied whole.
    std::size_t plain = 0;
    while (plain < utf8.size()) {
        // The cast matters where char is signed: a UTF-8 byte such as 0xE2 would be negative
        // there, count as less than 0x20 and be escaped as a control character.
        const auto u = static_cast<unsigned char>(utf8[plain]);
        if (u < 0x20 || u == '"' || u == '\\' || u == '<')
            break;
        ++plain;
    }
    out.append(utf8.substr(0, plain));
    utf8.remove_prefix(plain);
    // The loop starts at the first byte that needs an escape, or has nothing to do if the whole
    // text was plain. Bytes from 0x80 up pass through, so the JSON stays UTF-8.
    for (const char c : utf8) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (u < 0x20 || c == '<') {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", u);
            out.append(esc);
        } else {
            out.push_back(c);
        }
    }
}

// Adds the quotes that append_json_body leaves out. HtmlHits and HtmlRenames call the body version
// directly, because they write their own quotes and commas.
void append_json_string(std::string& out, std::string_view utf8) {
    out.push_back('"');
    append_json_body(out, utf8);
    out.push_back('"');
}

// `spill` may hand on what `out` holds so far, now and then.
template <class T, class Spill>
void append_json_numbers(std::string& out, const std::vector<T>& values, Spill&& spill) {
    out.push_back('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0)
            out.push_back(',');
        // Chosen at compile time from the element type: the folder column of the hits holds
        // negative values and needs the signed writer.
        if constexpr (std::is_signed_v<T>)
            append_signed(out, values[i]);
        else
            append_decimal(out, values[i]);
        // Calls `spill` after elements 4096, 8192 and so on, so its cost is not paid per number.
        // The comma is written before an element, never after, so emptying `out` here loses no
        // state.
        if (i % 4096 == 4095)
            spill();
    }
    out.push_back(']');
}

// How wide a character draws in the chart's font, in twelfths of the font's size: wide (CJK,
// fullwidth forms, emoji) about a whole em, the rest about half. An estimate that errs wide.
int draw_width(char32_t c) {
    const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
                      (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
                      (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                      (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F000 && c <= 0x1FAFF) ||
                      (c >= 0x20000 && c <= 0x3FFFD);
    if (wide)
        return 12;
    if (c >= 0x0300 && c <= 0x036F)
        return 0; // a combining mark draws over the letter before it
    // Capitals count as 8/12 of the font size and other narrow characters as 7/12, so ten
    // lower-case letters measure 70 twelfths, a little under six ems.
    return c >= U'A' && c <= U'Z' ? 8 : 7;
}

// The end of a long path shown in a label, which tells the folders apart, cut at the start to
// fit `room` pixels of an 11-pixel font, never in the middle of a character.
std::string tail(const std::string& path, int room) {
    // Turns pixels into the units of draw_width: one twelfth of an 11-pixel font is 11/12 pixel.
    // The chart's 212 pixels give 212 * 12 / 11 = 231 units.
    const int budget = room * 12 / 11;
    std::size_t at = path.size();
    int width = 0;
    while (at > 0) {
        // Walks back over UTF-8 continuation bytes (10xxxxxx) to the lead byte, so [start, at) is
        // one whole character and a cut at `at` never splits it.
        std::size_t start = at - 1;
        while (start > 0 && (static_cast<unsigned char>(path[start]) & 0xC0) == 0x80)
            --start;
        char32_t c = 0;
        const auto lead = static_cast<unsigned char>(path[start]);
        const std::size_t len = at - start;
        // Rebuilds the code point from the length found: the mask strips the length bits of the
        // lead byte, then each further byte adds six bits. For the bytes E4 B8 AD, 0x04 grows to
        // 0x138 and then to 0x4E2D, which draw_width counts as wide.
        c = len == 1 ? lead : len == 2 ? lead & 0x1F : len == 3 ? lead & 0x0F : lead & 0x07;
        for (std::size_t k = start + 1; k < at; ++k)
            c = (c << 6) | (static_cast<unsigned char>(path[k]) & 0x3F);
        // The ellipsis is reserved from the start, since it is not yet known whether a cut will
        // come. With 231 units, 219 are left for text, which is 31 lower-case letters (217). A
        // path that needs more than the reduced budget is cut even if it would just fit whole.
        if (width + draw_width(c) > budget - 12) // room for the ellipsis
            break;
        width += draw_width(c);
        at = start;
    }
    // If the loop reached the start, nothing was dropped and the path goes out unchanged;
    // otherwise the three bytes of a UTF-8 ellipsis stand for the dropped part.
    return at == 0 ? path : "\xE2\x80\xA6" + path.substr(at);
}

// The plan's first folders that fix something, as bars: what each fixes once those above it
// are renamed, drawn over the hits at or beneath it. The rank stands in a column of its own,
// so that a long label never hides it, and the counts have room at the right.
void append_plan_chart(std::string& out, const PlanBuilder& builder,
                       const std::vector<PlanFolder>& plan) {
    // Holds indexes into the plan rather than copies, because the printed rank is index + 1.
    // Folders that fix nothing are skipped but keep their number, so the ranks in the chart can
    // have gaps and still match the plan.
    std::vector<std::size_t> shown;
    for (std::size_t i = 0; i < plan.size() && shown.size() < 12; ++i)
        if (plan[i].fixes_more > 0)
            shown.push_back(i);
    if (shown.empty()) {
        out.append(plan.empty() ? "<p class=\"sub\">No folder lies above a long path.</p>"
                                : "<p class=\"sub\">No rename of one folder fixes a long path."
                                  "</p>");
        return;
    }
    // Starting at 1 keeps the bar widths below from dividing by zero. The scale comes from the
    // hits, not the fixes, so the longest pale bar fills bar_w.
    std::uint64_t most = 1;
    for (const std::size_t i : shown)
        most = std::max(most, plan[i].hits);
    const int rank_w = 30, label_w = 250, bar_w = 260, row_h = 22;
    // The widest count text, "12,345,678 / 12,345,678", at about 6.5 pixels a character.
    std::size_t count_chars = 0;
    for (const std::size_t i : shown)
        count_chars = std::max(count_chars, grouped(plan[i].fixes_more).size() + 3 +
                                                grouped(plan[i].hits).size());
    // Counts of 23 characters take 23 * 13 / 2 = 149 pixels, which makes the chart 250 + 260 + 12
    // + 149 = 671 wide. The 12 covers the gap of 6 between bar and count and leaves a margin.
    const int width = label_w + bar_w + 12 + static_cast<int>(count_chars * 13 / 2);
    const int height = static_cast<int>(shown.size()) * row_h + 8;
    out.append("<svg id=\"plan-chart\" viewBox=\"0 0 " + std::to_string(width) + " " +
               std::to_string(height) +
               "\" role=\"img\" aria-label=\"The first folders of the plan\">");
    for (std::size_t row = 0; row < shown.size(); ++row) {
        const std::size_t i = shown[row];
        const PlanFolder& f = plan[i];
        const int y = static_cast<int>(row) * row_h + 4;
        const NativeString folder_path = builder.folder_path(f.folder);
        const std::string path = display_utf8(folder_path);
        // The label leaves out the folder line, which every folder beneath it shares.
        const NativeString& top = builder.tops()[builder.folder_top(f.folder)];
        // Counted in native characters, so the cut is made on the native path before it is
        // converted; the same offset in the UTF-8 text could fall elsewhere.
        const std::size_t cut = top.size() + (needs_separator(top) ? 1 : 0);
        // The prefix is dropped only when there is a single top; with several, the label has to
        // tell them apart. If the folder is the top itself, nothing would remain after the cut, so
        // the full path is kept.
        const std::string label = builder.tops().size() == 1 && cut < folder_path.size()
                                      ? display_utf8(NativeView(folder_path).substr(cut))
                                      : path;
        // Both bars share one scale. With most = 200, a folder with 100 hits of which it fixes 50
        // gets a pale bar of 130 pixels and a strong one of 65.
        const int all_w =
            static_cast<int>(std::lround(double(bar_w) * double(f.hits) / double(most)));
        const int fix_w =
            static_cast<int>(std::lround(double(bar_w) * double(f.fixes_more) / double(most)));
        // The title holds the full path, so the tooltip still shows what tail() cuts from the
        // label.
        out.append("<g><title>");
        append_html(out, path);
        out.append(": fixes " + grouped(f.fixes_more) + " of the " + grouped(f.hits) +
                   " at or beneath it</title>");
        out.append("<text class=\"rank\" x=\"0\" y=\"" + std::to_string(y + 15) + "\">" +
                   std::to_string(i + 1) + ".</text>");
        out.append("<text x=\"" + std::to_string(label_w - 8) + "\" y=\"" + std::to_string(y + 15) +
                   "\" text-anchor=\"end\">");
        append_html(out, tail(label, label_w - 8 - rank_w));
        // Drawn at least one pixel wide, so that a folder with few hits beside a huge one still
        // shows. SVG paints in document order, so this bar must come before the "fix" bar that
        // covers its left part.
        out.append("</text><rect class=\"rest\" x=\"" + std::to_string(label_w) + "\" y=\"" +
                   std::to_string(y + 3) + "\" width=\"" + std::to_string(std::max(all_w, 1)) +
                   "\" height=\"16\" rx=\"2\"/>");
        if (fix_w > 0)
            out.append("<rect class=\"fix\" x=\"" + std::to_string(label_w) + "\" y=\"" +
                       std::to_string(y + 3) + "\" width=\"" + std::to_string(fix_w) +
                       "\" height=\"16\" rx=\"2\"/>");
        out.append("<text class=\"count\" x=\"" + std::to_string(label_w + std::max(all_w, 1) + 6) +
                   "\" y=\"" + std::to_string(y + 15) + "\">" + grouped(f.fixes_more) + " / " +
                   grouped(f.hits) + "</text></g>");
    }
    out.append("</svg><div class=\"legend\"><i style=\"background:#2f6fd6\"></i>fixed by renaming "
               "it alone, of those that no folder ranked above it fixes"
               "<i style=\"background:#c9d6ee\"></i>long paths at or beneath it</div>");
}

// How many hits have each length, in up to 60 bins, with the limits drawn in.
void append_histogram(std::string& out, const HtmlSummary& s,
                      const std::vector<std::uint32_t>& lengths) {
    if (lengths.empty()) {
        out.append("<p class=\"sub\">No long path was found.</p>");
        return;
    }
    std::uint64_t lo = *std::min_element(lengths.begin(), lengths.end());
    std::uint64_t hi = *std::max_element(lengths.begin(), lengths.end());
    // The range is widened to take in the limits, so their lines fall inside the plot even when no
    // path has such a length.
    for (const auto& limit : s.limits) {
        lo = std::min(lo, limit.second);
        hi = std::max(hi, limit.second);
    }
    // Both divisions round up, which keeps the bins at 60 or fewer and covers the whole range. For
    // lengths 260 to 500, span = 241, bin = 300 / 60 = 5 and bins = 245 / 5 = 49; length 500 falls
    // in bin 48, the last. If lo equals hi, there is one bin of width 1.
    const std::uint64_t span = hi - lo + 1;
    const std::uint64_t bin = (span + 59) / 60;
    const std::size_t bins = static_cast<std::size_t>((span + bin - 1) / bin);
    std::vector<std::uint64_t> counts(bins, 0);
    for (const std::uint32_t l : lengths)
        ++counts[static_cast<std::size_t>((l - lo) / bin)];
    const std::uint64_t most =
        std::max<std::uint64_t>(1, *std::max_element(counts.begin(), counts.end()));
    // The space below the plot holds the length labels at +16 and the caption at +34. The space
    // above lets the limit lines start 4 pixels higher than the bars, and the left margin holds
    // the counts.
    const int left = 50, plot_w = 520, plot_h = 180, top = 22, width = left + plot_w + 20;
    const int height = top + plot_h + 40;
    const double bw = double(plot_w) / double(bins);
    // Gives the left edge of a length on the x axis. The division is done in floating point, so a
    // length in the middle of a bin lands in the middle of its bar's slot rather than at its
    // start.
    auto x_of = [&](double length) { return left + (length - double(lo)) / double(bin) * bw; };
    out.append("<svg id=\"histogram\" viewBox=\"0 0 " + std::to_string(width) + " " +
               std::to_string(height) + "\" role=\"img\" aria-label=\"Long paths by length\">");
    for (std::size_t b = 0; b < bins; ++b) {
        if (counts[b] == 0)
            continue;
        // A bin that holds anything stays visible beside one that holds a million.
        const double h = std::max(2.0, double(plot_h) * double(counts[b]) / double(most));
        char rect[200];
        std::snprintf(rect, sizeof rect,
                      "<rect class=\"bar\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\">",
                      left + double(b) * bw + 0.5, top + plot_h - h, std::max(bw - 1.0, 0.8), h);
        out.append(rect);
        // The bin covers both ends: with lo = 260 and bin = 5, bin 2 is 270 to 274. The last bin
        // may reach past hi, because the bin count was rounded up. A bin of width 1 shows a single
        // number instead of a range.
        const std::uint64_t from = lo + b * bin, to = from + bin - 1;
        out.append("<title>" +
                   (bin == 1 ? grouped(from) : grouped(from) + "\xE2\x80\x93" + grouped(to)) + " " +
                   html(s.length_unit) + ": " + grouped(counts[b]) + "</title></rect>");
    }
    // Axes: counts on the left, lengths below.
    out.append("<line class=\"axis\" x1=\"" + std::to_string(left) + "\" y1=\"" +
               std::to_string(top + plot_h) + "\" x2=\"" + std::to_string(left + plot_w) +
               "\" y2=\"" + std::to_string(top + plot_h) + "\"/>");
    out.append("<text x=\"" + std::to_string(left - 6) + "\" y=\"" + std::to_string(top + 4) +
               "\" text-anchor=\"end\">" + grouped(most) + "</text>");
    out.append("<text x=\"" + std::to_string(left - 6) + "\" y=\"" + std::to_string(top + plot_h) +
               "\" text-anchor=\"end\">0</text>");
    // Lengths below, at a round step, each under the middle of its own bin.
    std::uint64_t step = 1;
    for (std::uint64_t base = 1; step * 6 < span; base *= 10)
        for (const std::uint64_t m : {1, 2, 5})
            if (step * 6 < span)
                step = base * m;
    // Starts at the first multiple of the step that is not below lo: for 260 and a step of 50,
    // (260 + 49) / 50 * 50 = 300. The label's place is found by going back to the start of the bin
    // holding v and adding half a bin. With lo = 262 and bin = 5, v = 300 lies in the bin from
    // 297, so it is centred on 299.5.
    for (std::uint64_t v = (lo + step - 1) / step * step; v <= hi; v += step) {
        char label[160];
        std::snprintf(label, sizeof label,
                      "<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">%llu</text>",
                      x_of(double(v - (v - lo) % bin) + double(bin) / 2.0), top + plot_h + 16,
                      static_cast<unsigned long long>(v));
        out.append(label);
    }
    out.append("<text x=\"" + std::to_string(left + plot_w / 2) + "\" y=\"" +
               std::to_string(top + plot_h + 34) + "\" text-anchor=\"middle\">length (" +
               html(s.length_unit) + ")</text>");
    int row = 0;
    for (const auto& limit : s.limits) {
        // A path exactly at the limit keeps it: the line stands at the limit's right edge.
        const double x = x_of(double(limit.second) + 1.0);
        char line[200];
        std::snprintf(line, sizeof line,
                      "<line class=\"limit\" x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\"/>", x,
                      top - 4, x, top + plot_h);
        out.append(line);
        // A label near the right edge stands to the left of its line.
        const bool right = x > left + plot_w * 0.75;
        char label[160];
        // Each label goes 13 pixels below the one before, whatever its x, so that limits close
        // together do not write over each other. `row` advances inside this call, once per limit.
        std::snprintf(label, sizeof label,
                      "<text class=\"limit-label\" x=\"%.1f\" y=\"%d\" text-anchor=\"%s\">",
                      right ? x - 4 : x + 4, top + 8 + 13 * row++, right ? "end" : "start");
        out.append(label);
        append_html(out, limit.first + " " + grouped(limit.second));
        out.append("</text>");
    }
    out.append("</svg>");
}

// Escapes the name but not the value, which is markup such as a nested table. Callers must pass
// any plain text in it through html() first.
void fact(std::string& out, std::string_view name, const std::string& value_html) {
    out.append("<tr><th>");
    append_html(out, name);
    out.append("</th><td>").append(value_html).append("</td></tr>");
}

// `id` goes out as it is and must be a plain literal; `what` is escaped. The number is shown with
// thousands separators, so a script that reads it back would have to remove them.
void card(std::string& out, const char* id, std::uint64_t n, std::string_view what,
          bool warn = false) {
    out.append(std::string("<div class=\"card") + (warn ? " warn" : "") + "\"><b id=\"" + id +
               "\">" + grouped(n) + "</b><span>");
    append_html(out, what);
    out.append("</span></div>");
}

} // namespace

void HtmlHits::add(std::uint32_t folder, std::uint32_t top, NativeView name, std::uint64_t length,
                   std::uint64_t over, std::uint32_t rules, Mark mark) {
    // One signed column holds two kinds of index. A hit in a folder keeps the folder's index, zero
    // or more; a hit directly under a top is stored as -1 - top, so top 0 becomes -1 and top 2
    // becomes -3. The reader recovers the top as -1 - value. Widening to 64 bits first leaves room
    // for any 32-bit index.
    folders_.push_back(folder == PlanBuilder::kNoParent ? -1 - static_cast<std::int64_t>(top)
                                                        : static_cast<std::int64_t>(folder));
    // Each call adds exactly one entry to each of the six columns, so the same position in each
    // belongs to the same hit. The name is stored as a finished JSON string with a comma after it;
    // the page drops the last comma.
    names_.push_back('"');
    // The name's shown text into a buffer kept between hits, then escaped: no allocation
    // per hit once the buffers have grown.
    shown_.clear();
    append_display_utf8(shown_, name);
    append_json_body(names_, shown_);
    names_.append("\",");
    // Values too large for 32 bits stick at UINT32_MAX; a plain cast would wrap and show a huge
    // length as a small one.
    lengths_.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(length, UINT32_MAX)));
    overs_.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(over, UINT32_MAX)));
    rules_.push_back(rules);
    marks_.push_back(mark);
}

void HtmlRenames::add(NativeView folder, NativeView old_name, NativeView new_name,
                      std::uint64_t fixes) {
    // Appends a quoted, escaped string and a comma, the form that append_body_array expects.
    // `shown_` is reused between calls and holds nothing of value afterwards.
    auto put = [this](std::string& into, NativeView native) {
        shown_.clear();
        append_display_utf8(shown_, native);
        into.push_back('"');
        append_json_body(into, shown_);
        into.append("\",");
    };
    // A folder is compared only with the one just before it, so renames should arrive grouped by
    // folder to share an entry. Folders A, A, B, A give three stored names and the indexes 0, 0,
    // 1, 2: correct, but A is stored twice. The count test matters for a first folder that is
    // empty: it equals the initial last_folder_, and without the test the index below would be 0 -
    // 1.
    if (folder_count_ == 0 || folder != NativeView(last_folder_)) {
        put(folders_, folder);
        last_folder_.assign(folder);
        ++folder_count_;
    }
    folder_of_.push_back(folder_count_ - 1);
    put(old_names_, old_name);
    put(new_names_, new_name);
    fixes_.push_back(fixes);
}

namespace {

// The section of a proposal's renames and, in the page's data, its rows.
void append_renames_section(std::string& out, const HtmlRenames& r) {
    // Writes only the heading, the count and an empty container; the rows go into the page's data
    // under "renames". Both places depend on the same pointer being set.
    out.append("<section id=\"renames\"><h2>Proposed renames</h2><p class=\"sub\"><b "
               "id=\"renames-count\">");
    out.append(grouped(r.size()));
    out.append(r.size() == 1 ? "</b> rename" : "</b> renames");
    out.append(" in the list, in its order. <b>Hits fixed</b> counts the long paths that "
               "the rename helps fix once every rename of the list is done.</p><div "
               "id=\"renames-table\" style=\"--h:min(40vh,420px)\"></div></section>\n");
}

// `bodies` is a run of finished JSON strings, each followed by a comma, so leaving out the last
// byte makes it a valid list. The empty case is tested first, because size() - 1 would wrap there.
void append_body_array(std::string& out, const std::string& bodies) {
    out.push_back('[');
    if (!bodies.empty())
        out.append(bodies, 0, bodies.size() - 1);
    out.push_back(']');
}

} // namespace

std::string render_html_report(const HtmlSummary& s, const PlanBuilder& builder,
                               const std::vector<PlanFolder>& plan, const HtmlHits& hits) {
    std::string page;
    // An estimate to save reallocations: the names as stored, about 24 bytes for a hit's numbers
    // and 40 for a folder. A page that needs more simply grows.
    page.reserve(4096 + hits.names_.size() + hits.size() * 24 + builder.folder_count() * 40);
    // The callback never refuses, so the result of the inner call carries no news and is ignored.
    render_html_report(s, builder, plan, hits, [&](std::string& piece) {
        page.append(piece);
        return true;
    });
    return page;
}

// Returns false as soon as one call of `hand_over` has returned false, which means the page is
// incomplete. Pieces are cut by size alone, so one may end inside a tag, an escape or a UTF-8
// character; the receiver must join them byte for byte, in order.
bool render_html_report(const HtmlSummary& s, const PlanBuilder& builder,
                        const std::vector<PlanFolder>& plan, const HtmlHits& hits,
                        const std::function<bool(std::string& piece)>& hand_over) {
    // Made in pieces and handed on as each is full, so that the file is written while the
    // rest is made; the data, nearly all of the page, is where a piece fills.
    constexpr std::size_t kPiece = 1u << 20;
    std::string out;
    // The extra 64 KiB takes what is appended between two size checks, so the buffer seldom has to
    // grow.
    out.reserve(kPiece + 64 * 1024);
    bool going = true;
    auto hand_on = [&] {
        // The short circuit makes a refusal final: `hand_over` is not called again. The rest is
        // still rendered, but each later piece is dropped by the clear, which keeps memory
        // bounded.
        going = going && hand_over(out);
        out.clear(); // whatever `hand_over` left in it
    };
    auto spill = [&] {
        if (out.size() >= kPiece)
            hand_on();
    };
    // Style and script stand in the page itself, so the policy has to allow inline ones. A later
    // feature that loads a file or calls a server would be blocked until this line changes.
    out.append("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
               "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
               // Nothing may be fetched: the page is all there is.
               "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
               "style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src data:\">"
               "<meta name=\"generator\" content=\"kestovar-scan\"><title>");
    append_html(out, s.title);
    out.append("</title><style>").append(kHtmlStyle).append("</style></head><body>\n<header><h1>");
    append_html(out, s.title);
    out.append("</h1><div class=\"sub\">Scanned <time id=\"scan-date\">");
    append_html(out, s.date);
    out.append("</time> by kestovar-scan");
    if (s.stopped)
        out.append(" \xE2\x80\x94 <b>interrupted: the list is incomplete</b>");
    out.append(
        "</div></header>\n<main>\n<section id=\"summary\"><h2>Summary</h2><div class=\"cards\">");
    card(out, "entries-checked", s.entries_checked, "entries checked");
    // With `rules_run` set, a hit is a path that breaks some rule and need not be long, hence the
    // two wordings. The card is marked as a warning only when there is a hit.
    card(out, "hits-total", s.hits,
         s.rules_run ? (s.hits == 1 ? "path breaking a rule" : "paths breaking a rule")
                     : (s.hits == 1 ? "long path" : "long paths"),
         s.hits > 0);
    if (s.baseline) {
        card(out, "hits-new", s.new_hits, "new since the baseline", s.new_hits > 0);
        card(out, "hits-before", s.before, "found before too");
        card(out, "hits-gone", s.gone, "gone since the baseline");
    }
    card(out, "unreadable-count", s.unreadable_count,
         s.unreadable_count == 1 ? "folder not readable" : "folders not readable",
         s.unreadable_count > 0);
    // Adds up folders only; other entries left out by a pattern appear in the table further down.
    // The card depends on there being patterns, so it can show 0.
    std::uint64_t folders_left_out = 0;
    for (const HtmlSummary::LeftOutLine& l : s.left_out)
        folders_left_out += l.folders;
    if (!s.left_out.empty())
        card(out, "left-out-count", folders_left_out,
             folders_left_out == 1 ? "folder left out" : "folders left out");
    out.append("</div><table class=\"facts\">");
    {
        std::string v;
        for (const std::string& f : s.folders)
            v += "<div class=\"mono\">" + html(f) + "</div>";
        fact(out, s.folders.size() == 1 ? "Folder scanned" : "Folders scanned", v);
    }
    {
        std::string v = "<table class=\"facts\" id=\"rule-hits\">";
        for (const auto& r : s.rules)
            v += "<tr><th>" + html(r.name) + "</th><td>" + grouped(r.hits) +
                 "</td><td class=\"sub\">" + html(r.description) + "</td></tr>";
        v += "</table>";
        fact(out, s.rules_run ? "Paths breaking each rule" : "Long paths per rule", v);
    }
    if (!s.targets.empty()) {
        std::string v;
        for (const std::string& t : s.targets)
            v += (v.empty() ? "" : ", ") + html(t);
        fact(out, "Targets", v);
    }
    if (!s.maps.empty()) {
        std::string v;
        for (const std::string& m : s.maps)
            v += "<div class=\"mono\">" + html(m) + "</div>";
        fact(out, "Paths measured as", v);
    }
    if (s.unreadable_count > 0) {
        std::string v;
        for (const auto& [path, reason] : s.unreadable)
            v += "<div><span class=\"mono\">" + html(path) + "</span>: " + html(reason) + "</div>";
        // The list may hold fewer paths than were counted. With 1,200 counted and 100 listed, the
        // last line reads "and 1,100 more".
        if (s.unreadable_count > s.unreadable.size())
            v += "<div class=\"sub\">and " + grouped(s.unreadable_count - s.unreadable.size()) +
                 " more</div>";
        fact(out, "Not readable", v);
    }
    if (!s.left_out.empty()) {
        // Every pattern, so that one that left out nothing (a typo, most often) shows too.
        std::string v = "<table class=\"facts\" id=\"left-out\">";
        for (const HtmlSummary::LeftOutLine& l : s.left_out) {
            std::string what = grouped(l.folders) + (l.folders == 1 ? " folder" : " folders");
            if (l.entries > 0)
                what += ", " + grouped(l.entries) +
                        (l.entries == 1 ? " other entry" : " other entries");
            v += "<tr><th class=\"mono\">" + html(l.pattern) + "</th><td>" + what + "</td></tr>";
        }
        v += "</table>";
        fact(out, "Left out", v);
    }
    if (!s.sources.empty()) {
        std::string v = "<table class=\"facts\" id=\"source-totals\"><tr><th>Source</th>"
                        "<th>Host</th><th>Long paths</th><th>Checked</th><th>Not readable</th>"
                        "<th>Left out</th><th>Scanned</th><th>Folders</th></tr>";
        for (const HtmlSummary::Source& src : s.sources) {
            std::string folders;
            for (const std::string& f : src.folders)
                folders += "<div class=\"mono\">" + html(f) + "</div>";
            v += "<tr><th>" + html(src.name) + "</th><td>" + html(src.host) + "</td><td>" +
                 grouped(src.hits) + "</td><td>" + grouped(src.checked) + "</td><td>" +
                 grouped(src.unreadable) + "</td><td>" + grouped(src.left_out) + "</td><td>" +
                 html(src.ended) + "</td><td>" + folders + "</td></tr>";
        }
        v += "</table>";
        fact(out, s.sources.size() == 1 ? "Saved scan read" : "Saved scans merged", v);
    }
    {
        char t[64];
        // One decimal: 1234 ms is shown as "1.2 s", and a run under 50 ms as "0.0 s".
        std::snprintf(t, sizeof t, "%.1f s", double(s.elapsed_ms) / 1000.0);
        fact(out, "Time taken", t);
    }
    out.append("</table></section>\n<section class=\"charts\"><div><h2>Where to start</h2>");
    append_plan_chart(out, builder, plan);
    out.append("</div><div><h2>Long paths by length</h2>");
    append_histogram(out, s, hits.lengths_);
    out.append(
        "</div></section>\n<section id=\"plan\"><h2>The plan</h2><p class=\"sub\">Each "
        "row weighs one rename: the folder's own name made shorter, nothing else. "
        "<b>Fixes</b> counts the long paths that renaming it alone fixes and that no row "
        "above it fixes alone; <b>Beneath</b> those at or beneath it; <b>Unfixable</b> "
        "those that no rename of it alone fixes. <b>Lose</b> is how much its name must "
        "lose to fix all that it can (\xE2\x80\x94 where it fixes none). The rows are ranked "
        "greedily: the folder that fixes the most of the long paths still left first; "
        "among equals the one that loses less, then the one higher up, then the one "
        "found first. That is not always the fewest renames, and a long path that only "
        "two renames together fix is counted in no row.</p>"
        "<div id=\"plan-table\" style=\"--h:min(40vh,420px)\"></div></section>\n");
    if (s.renames)
        append_renames_section(out, *s.renames);
    out.append("<section id=\"hits\"><h2>Long paths</h2><div class=\"tools\">"
               "<input id=\"hits-filter\" type=\"search\" placeholder=\"Filter by text\" "
               "aria-label=\"Filter the long paths by text\">");
    if (!s.top_source.empty()) {
        // One choice of source for both tables; the plan ranks within each source.
        out.append("<select id=\"source-filter\" aria-label=\"Show one source only\">"
                   "<option value=\"-1\">All sources</option>");
        // The option values are positions in s.sources, the same order as the "sources" list in
        // the data, with -1 for no choice. Both lists have to be written in the same order.
        for (std::size_t i = 0; i < s.sources.size(); ++i) {
            out.append("<option value=\"").append(std::to_string(i)).append("\">");
            append_html(out, s.sources[i].name);
            out.append("</option>");
        }
        out.append("</select>");
    }
    out.append("<span class=\"count\" id=\"hits-count\"></span></div><div "
               "id=\"hits-table\"></div></section>\n");
    if (s.baseline)
        out.append("<section id=\"gone\"><h2>Gone since the baseline</h2><p class=\"sub\">Long "
                   "paths of the earlier list that this run did not find: renamed, moved, "
                   "shortened or deleted since.</p><div id=\"gone-table\" "
                   "style=\"--h:min(40vh,420px)\"></div></section>\n");
    out.append("</main>\n");

    // The data.
    out.append("<script type=\"application/json\" id=\"kv-data\">{\"sep\":");
    append_json_string(out, std::string(1, static_cast<char>(kSeparator)));
    out.append(",\"tops\":[");
    for (std::size_t t = 0; t < builder.tops().size(); ++t) {
        // The separator is added by the same test as in the plan chart, so a folder or file name
        // can be put straight after the prefix.
        NativeString prefix = builder.tops()[t];
        if (needs_separator(prefix))
            prefix.push_back(kSeparator);
        if (t > 0)
            out.push_back(',');
        append_json_string(out, display_utf8(prefix));
    }
    out.append("]");
    if (!s.top_source.empty()) { // several sources: the page can show one at a time
        out.append(",\"sources\":[");
        for (std::size_t i = 0; i < s.sources.size(); ++i) {
            if (i > 0)
                out.push_back(',');
            append_json_string(out, s.sources[i].name);
        }
        out.append("],\"topSource\":");
        append_json_numbers(out, s.top_source, spill);
    }
    out.append(",\"rules\":[");
    for (std::size_t r = 0; r < s.rules.size(); ++r) {
        if (r > 0)
            out.push_back(',');
        append_json_string(out, s.rules[r].name);
    }
    out.append("],\"planRules\":[");
    // These rules come from the builder, not from the summary, and the two lists need not match.
    // "planRules" and "planUnits" share one order, so position r in both describes the same rule.
    for (std::size_t r = 0; r < builder.rules().size(); ++r) {
        if (r > 0)
            out.push_back(',');
        append_json_string(out, builder.rules()[r].name);
    }
    out.append("],\"planUnits\":[");
    for (std::size_t r = 0; r < builder.rules().size(); ++r) {
        if (r > 0)
            out.push_back(',');
        // In the words of the histogram and the hits table: one page, one name per unit.
        const Measure m = builder.rules()[r].measure;
        append_json_string(out, s.rules_run ? unit_text(m) : s.length_unit);
    }
    out.append("],\"lengthUnit\":");
    append_json_string(out, s.length_unit);
    out.append(",\"overRule\":");
    append_json_string(out, s.over_rule);
    out.append(",\"marks\":").append(s.baseline ? "true" : "false");
    out.append(",\"gone\":[");
    for (std::size_t i = 0; i < s.gone_paths.size(); ++i) {
        if (i > 0)
            out.push_back(',');
        append_json_string(out, s.gone_paths[i]);
    }
    out.append("]");
    if (s.renames) {
        // Column "f" holds positions in "d", the folder list; "f", "o", "n" and "x" have one entry
        // per rename. The text columns are copied whole before a spill, so a piece can be far
        // larger than kPiece.
        const HtmlRenames& r = *s.renames;
        out.append(",\"renames\":{\"d\":");
        append_body_array(out, r.folders_);
        spill();
        out.append(",\"f\":");
        append_json_numbers(out, r.folder_of_, spill);
        out.append(",\"o\":");
        append_body_array(out, r.old_names_);
        spill();
        out.append(",\"n\":");
        append_body_array(out, r.new_names_);
        spill();
        out.append(",\"x\":");
        append_json_numbers(out, r.fixes_, spill);
        out.append("}");
    }
    // Three columns with one entry per folder: "p" the parent's index, "t" the top and "n" the
    // folder's own name. A full path is not stored but follows from the chain of parents, which
    // keeps deep trees small. No parent is written as -1, so the page need not know the builder's
    // constant.
    out.append(",\"folders\":{\"p\":[");
    const std::size_t nf = builder.folder_count();
    for (std::size_t i = 0; i < nf; ++i) {
        if (i > 0)
            out.push_back(',');
        const std::uint32_t p = builder.folder_parent(i);
        if (p == PlanBuilder::kNoParent)
            out.append("-1");
        else
            append_decimal(out, p);
        spill();
    }
    out.append("],\"t\":[");
    for (std::size_t i = 0; i < nf; ++i) {
        if (i > 0)
            out.push_back(',');
        append_decimal(out, builder.folder_top(i));
        spill();
    }
    out.append("],\"n\":[");
    std::string shown;
    for (std::size_t i = 0; i < nf; ++i) {
        if (i > 0)
            out.push_back(',');
        shown.clear();
        append_display_utf8(shown, builder.folder_name(i));
        append_json_string(out, shown);
        spill();
    }
    out.append("]},\"plan\":{");
    // Ends every column with a comma, so something must follow the last one; the "l" list below
    // does, and it is closed by hand. `get` picks the value from a plan row, and the rows stay in
    // ranked order.
    auto plan_column = [&](const char* key, auto get) {
        out.append("\"").append(key).append("\":[");
        for (std::size_t i = 0; i < plan.size(); ++i) {
            if (i > 0)
                out.push_back(',');
            append_decimal(out, get(plan[i]));
            spill();
        }
        out.append("],");
    };
    plan_column("f", [](const PlanFolder& f) { return std::uint64_t(f.folder); });
    plan_column("x", [](const PlanFolder& f) { return f.fixes_more; });
    plan_column("h", [](const PlanFolder& f) { return f.hits; });
    plan_column("u", [](const PlanFolder& f) { return f.unfixable(); });
    // The `lose` values of all rows are written back to back with no row marks. A reader can find
    // a row only if each has the same number of values: with 3 per row, row 2 starts at position
    // 6. `first` lives outside both loops so that the comma is right across rows.
    out.append("\"l\":[");
    bool first = true;
    for (const PlanFolder& f : plan)
        for (const std::uint64_t l : f.lose) {
            if (!first)
                out.push_back(',');
            first = false;
            append_decimal(out, l);
        }
    out.append("]},\"hits\":{\"f\":");
    append_json_numbers(out, hits.folders_, spill);
    out.append(",\"n\":[");
    // The names are JSON already, each followed by a comma: all but the last comma.
    const std::string_view names =
        std::string_view(hits.names_).substr(0, std::max<std::size_t>(hits.names_.size(), 1) - 1);
    // Copied in slices, since this column can be many times the size of a piece; appending it
    // whole would double its memory. The loop also ends early once the receiver has refused.
    for (std::size_t at = 0; at < names.size() && going; at += kPiece) {
        out.append(names.substr(at, kPiece));
        spill();
    }
    out.append("],\"l\":");
    append_json_numbers(out, hits.lengths_, spill);
    out.append(",\"o\":");
    append_json_numbers(out, hits.overs_, spill);
    out.append(",\"r\":");
    append_json_numbers(out, hits.rules_, spill);
    out.append(",\"m\":");
    append_json_numbers(out, hits.marks_, spill);
    out.append("}}</script>\n<script>");
    const std::string_view script(kHtmlScript);
    // The renames script is placed just before the first statement that mentions this marker, so
    // it runs earlier within the same script element. The marker must therefore stay in
    // kHtmlScript, at the start of a statement; without it the main script goes out alone.
    const std::size_t ready =
        s.renames ? script.find("document.body.dataset.openMs") : std::string_view::npos;
    if (ready == std::string_view::npos) {
        out.append(script);
    } else {
        out.append(script.substr(0, ready)).append(kHtmlRenamesScript).append("\n");
        out.append(script.substr(ready));
    }
    out.append("</script>\n</body></html>\n");
    // Hands on the rest whatever its size, so `hand_over` is called at least once even for a tiny
    // page. It must come before the return, because this last call can still turn `going` false.
    hand_on();
    return going;
}

} // namespace kestovar
