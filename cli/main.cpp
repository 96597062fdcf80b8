// kestovar-scan: the window's scan on the command line.
#include "console.h"
#include "file_sink.h"
#include "fix_commands.h"
#include "from_options.h"
#include "map_folders.h"
#include "options.h"
#include "output_files.h"
#include "run.h"

using namespace kestovar::cli;

int main(int argc, char** argv) {
    init_process();
    // A report that a killed save left mixed is put back first, on every run.
    for (const kestovar::KeptCopyNote& note : kestovar::restore_kept_copies()) {
        kestovar::SysError unreported;
        write_all(Stream::Err, std::string(kProgramName) + ": " + kept_copy_message(note) + "\n",
                  unreported);
    }
    ParseResult parsed = parse_arguments(native_arguments(argc, argv));
    const bool informing = parsed.options.help || parsed.options.version;
    if (parsed.error.empty() && !informing)
        parsed.error = same_report_file_error(parsed.options);
    // Saved scans' maps were resolved where the scans were made.
    if (parsed.error.empty() && !informing && parsed.options.from.empty())
        parsed.error = resolve_map_folders(parsed.options.maps, parsed.options.folders);
    kestovar::SysError ignored;
    if (parsed.error.empty() && !informing && !parsed.options.from.empty()) {
        // A saved scan that cannot be read is no usage error: it is named, with its line.
        if (const std::string refusal = load_saved_scans(parsed.options); !refusal.empty()) {
            write_all(Stream::Err, std::string(kProgramName) + ": " + refusal + "\n", ignored);
            return kExitTrouble;
        }
    }
    if (!parsed.error.empty()) {
        write_all(Stream::Err,
                  std::string(kProgramName) + ": " + parsed.error + "\nTry '" + kProgramName +
                      " --help' for more information.\n",
                  ignored);
        return kExitTrouble;
    }
    if (informing) {
        const std::string text = parsed.options.help ? help_text() : version_text();
        kestovar::SysError error;
        if (write_all(Stream::Out, text, error))
            return kExitNone;
        write_all(Stream::Err, std::string(kProgramName) + ": write error: " + error.reason + "\n",
                  ignored);
        return kExitTrouble;
    }
    if (const std::string refusal = terminal_report_error(parsed.options); !refusal.empty()) {
        write_all(Stream::Err, std::string(kProgramName) + ": " + refusal + "\n", ignored);
        return kExitTrouble;
    }
    static kestovar::StopSource stop; // outlives the thread that watches for signals
    catch_interrupt(stop);
    int status = 0;
    if (parsed.options.apply || parsed.options.undo) {
        status = run_fix(parsed.options, stop);
    } else {
        const std::unique_ptr<ExtraOutput> proposal =
            parsed.options.propose ? make_proposal(parsed.options) : nullptr;
        status = run_scan(parsed.options, stop, proposal.get());
    }
    // Whatever was saved is complete and nothing is left behind: now end as the signal would.
    if (interrupt_received())
        end_by_interrupt();
    return status;
}
