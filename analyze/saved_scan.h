#pragma once

// A scan saved by an earlier run's --json, read back: its header record (line 1), then one
// record per hit, a line each. Only what a replay needs is kept of a record.
//
// The file is read a block at a time, so a scan of millions of hits costs a block and a line
// of memory. Every error names the line, counted from 1 as an editor does.

#include "native_path.h"

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestovar {

struct SavedScanHeader {
    std::string label; // empty where the run had none
    std::string host;
    std::vector<NativeString> operands;     // the folders, as given
    std::optional<std::uint64_t> threshold; // a threshold run's; none for a rules run
    std::string threshold_text;             // its digits, however many (the largest counts
                                            // as more than any path)
    std::vector<std::string> rules;         // the rule options as the command line gives them
    struct Map {
        std::string from, to;
    };
    std::vector<Map> maps;
    std::string started, ended; // UTC, as written
    std::uint64_t checked = 0, hits = 0, unreadable = 0, left_out = 0;
    struct LeftOut {
        std::string pattern;
        std::uint64_t folders = 0;
    };
    std::vector<LeftOut> left_out_patterns;
    std::vector<std::pair<std::string, std::string>> unreadable_folders; // path, reason

    // What names the source in a merged report: its label, or its host without one.
    const std::string& name() const { return label.empty() ? host : label; }
};

// One hit as the saved scan holds it.
struct SavedHit {
    NativeString path;
    std::optional<std::uint64_t> length; // a threshold run's records carry it
    bool folder = false;
};

class SavedScan {
  public:
    static constexpr std::size_t kBlock = 1 << 20;

    // Opens the file and reads its header. On failure gives the reason, with the line.
    bool open(const NativeString& file, std::string& error);
    const SavedScanHeader& header() const { return header_; }
    const NativeString& file() const { return file_; }
    // The line last read, from 1.
    std::size_t line() const { return line_no_; }

    // The next hit. False at the end of the file (error left empty), and at a line that is no
    // hit record (error says which and why).
    bool next(SavedHit& hit, std::string& error);

    // Reads a header record from one line of text; for the reader and its tests.
    static bool parse_header(std::string_view line, SavedScanHeader& header, std::string& why);
    // Reads one hit record from one line of text.
    static bool parse_hit(std::string_view line, SavedHit& hit, std::string& why);

  private:
    // The next line, without its line end; false at the end of the file.
    bool next_line(std::string_view& line, std::string& error);
    std::string where() const;

    NativeString file_;
    std::ifstream in_;
    std::string buffer_;
    std::size_t at_ = 0; // in buffer_: where the next line begins
    bool eof_ = false;
    std::size_t line_no_ = 0;
    SavedScanHeader header_;
};

// A path as a saved scan holds it (UTF-8) in the native form.
NativeString native_from_saved(std::string_view utf8);

} // namespace kestovar
