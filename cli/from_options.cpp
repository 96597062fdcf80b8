#include "from_options.h"

#include "quote.h"
#include "scan_replay.h"

namespace kestovar::cli {

namespace {

// The options a header's rules and maps stand for, as the command line gives them.
std::vector<std::string> rule_texts(const SavedScanHeader& h) {
    if (h.threshold)
        return {h.threshold_text};
    std::vector<std::string> out = h.rules;
    for (const SavedScanHeader::Map& m : h.maps)
        out.push_back("--map=" + m.from + "=" + m.to);
    return out;
}

std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const std::string& t : texts)
        out += (out.empty() ? "" : " ") + t;
    return out;
}

} // namespace

std::string load_saved_scans(Options& o) {
    auto saved = std::make_shared<SavedScans>();
    if (std::string error; !saved->open(o.from, error))
        return quoted_name(saved->files.back()) + ": " + error;
    // Merged lists and reports count every hit by one threshold or one set of rules.
    const std::vector<std::string> first = rule_texts(saved->header(0));
    for (std::size_t s = 1; s < saved->size(); ++s)
        if (const std::vector<std::string> texts = rule_texts(saved->header(s)); texts != first)
            return quoted_name(saved->files[s]) + ": line 1: made with '" + joined(texts) + "', " +
                   quoted_name(saved->files[0]) + " with '" + joined(first) +
                   "': only scans made with the same threshold, or the same rules and maps, "
                   "merge";

    // The rules are read as the command line reads them, with each folder line after them.
    std::vector<NativeString> args;
    for (const std::string& t : first)
        args.push_back(native_from_saved(t));
    args.push_back(native_from_saved("--"));
    args.push_back(native_from_saved("."));
    ParseResult parsed = parse_arguments(args);
    if (!parsed.error.empty())
        return quoted_name(saved->files[0]) + ": line 1: its rules are not ones this " +
               "kestovar-scan knows: " + parsed.error;
    o.threshold = parsed.options.threshold;
    o.threshold_text = parsed.options.threshold_text;
    o.rules = std::move(parsed.options.rules);
    o.rule_arguments = std::move(parsed.options.rule_arguments);
    o.maps = std::move(parsed.options.maps);
    o.folders = saved->folders();
    if (std::string error = replace_char_error(o); !error.empty())
        return error;
    o.saved = std::move(saved);
    return {};
}

} // namespace kestovar::cli
