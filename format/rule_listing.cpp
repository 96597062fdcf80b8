/*
 * Words one broken rule and builds the listing's line from such wordings. append_hit_line writes
 * into the caller's buffer through append_breach, while breach_text returns the same wording as a
 * string of its own. Each breach's rule pointer is followed unchecked, so it must be set.
 */
#include "rule_formats.h"

#include "decimal.h"

namespace kestovar {

using namespace check;

std::string breach_text(const Breach& b) {
    const Rule& r = *b.rule;
    switch (r.kind) {
    case RuleKind::PathLimit:
    case RuleKind::NameLimit:
        return std::to_string(b.length) + " " + unit_text(r.measure) + ", limit " +
               std::to_string(b.limit) + ", " + std::to_string(b.over) + " over";
    case RuleKind::ForbiddenChars:
        return "holds " + b.detail;
    case RuleKind::RefusedNames:
        return "is " + b.detail;
    case RuleKind::NameEdges:
        return b.detail;
    }
    return b.detail;
}

namespace {

void append_breach(std::string& out, const Breach& b) {
    const Rule& r = *b.rule;
    // A limit is spelled out below so that its numbers go straight into the buffer; the wording
    // has to stay equal to that of breach_text.
    if (!r.is_limit()) {
        out.append(breach_text(b));
        return;
    }
    append_decimal(out, b.length);
    out.push_back(' ');
    out.append(unit_text(r.measure));
    out.append(", limit ");
    append_decimal(out, b.limit);
    out.append(", ");
    append_decimal(out, b.over);
    out.append(" over");
}

} // namespace

void append_hit_line(std::string& out, const Hit& hit) {
    append_display_utf8(out, hit.path);
    out.append(" (");
    for (std::size_t i = 0; i < hit.breaches.size(); ++i) {
        if (i > 0)
            out.append("; ");
        out.append(hit.breaches[i].rule->name);
        out.append(": ");
        append_breach(out, hit.breaches[i]);
    }
    out.push_back(')');
}

} // namespace kestovar
