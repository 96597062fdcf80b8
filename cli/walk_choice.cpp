/*
 * Turns the walk options into one TreeWalk: a replay of saved scans, a folder-by-folder walker, or
 * a master file table walk. Options pass through check_walk_options first, which returns a usage
 * error or an empty string; make_tree_walk relies on that and does not test the --walk text again.
 * Both parse it with method_of, so they agree on which words are valid.
 */
#include "walk_choice.h"

#include "mft_walk.h"
#include "quote.h"
#include "scan_replay.h"

namespace kestovar::cli {

namespace {

// The match is exact and case-sensitive: "mft" gives Mft, while "MFT" or an empty text gives
// nullopt.
std::optional<WalkMethod> method_of(const std::string& text) {
    if (text == "auto")
        return WalkMethod::Auto;
    if (text == "mft")
        return WalkMethod::Mft;
    if (text == "list")
        return WalkMethod::List;
    return std::nullopt;
}

} // namespace

std::string check_walk_options(const Options& o) {
    if (o.walk_text && !method_of(display_utf8(*o.walk_text)))
        return "invalid argument '" + display_utf8(*o.walk_text) +
               "' for '--walk': use mft, list or auto";
    if (o.ntfs_image && o.walk_text && display_utf8(*o.walk_text) == "list")
        return "--ntfs-image reads the image's master file table: --walk=list does not apply";
    return {};
}

std::unique_ptr<TreeWalk> make_tree_walk(const Options& o, std::uint64_t threshold,
                                         WalkVisitor& visitor, StopSource& stop,
                                         std::function<void(const std::string&)> note) {
    // Tested first, so --walk and --ntfs-image have no effect on a replay. When rules run, the
    // replay gets nullopt in place of the threshold.
    if (o.saved) // saved scans are replayed, no folder walked
        return std::make_unique<ScanReplay>(
            *o.saved, o.rules_run() ? std::nullopt : std::optional<std::uint64_t>(threshold),
            visitor, stop);
    // Dereferencing is valid only for a word check_walk_options accepted; for any other, the
    // optional is empty and this is undefined behaviour.
    const WalkMethod method =
        o.walk_text ? *method_of(display_utf8(*o.walk_text)) : WalkMethod::Auto;
    if (method == WalkMethod::List && !o.ntfs_image) {
        auto walker = std::make_unique<Walker>(threshold, visitor, stop);
        walker->set_filter(o.excludes.set, o.one_file_system);
        return walker;
    }
    // Auto lands here as well as Mft; the method is handed on so that MftWalk can tell them apart.
    auto walk = std::make_unique<MftWalk>(threshold, visitor, stop, method);
    walk->set_filter(o.excludes.set, o.one_file_system);
    if (o.ntfs_image)
        walk->set_image(*o.ntfs_image);
    if (o.verbose) {
        // `note` is captured by copy because the walk outlives this call, and a reference to the
        // parameter would dangle.
        walk->set_note([note](NativeView top, const std::string& text) {
            note(std::string(kProgramName) + ": " + quoted_name(top) + ": " + text);
        });
    }
    return walk;
}

// The words for --walk are spelled out here, in method_of and in the usage error, so a new one has
// to be added to all three.
std::string walk_help_text() {
    return "\n"
           "How the folders are read:\n"
           "      --walk=HOW    mft: read the master file table of the folder's NTFS volume\n"
           "                      (Windows, a local volume, as an administrator or with the\n"
           "                      backup privilege); list: list folder by folder; auto (the\n"
           "                      default): mft where the volume can be opened, else list\n"
           "      --ntfs-image=FILE  read the master file table of the NTFS image FILE; each\n"
           "                      FOLDER then names a folder inside it, / being its root\n"
           "      --verbose     say on standard error how each FOLDER is read, and why the\n"
           "                      master file table is not read where it is not\n"
           "The master file table is read whatever the folders' permissions: a folder that\n"
           "cannot be listed is walked like any other, not reported as unreadable.\n";
}

} // namespace kestovar::cli
