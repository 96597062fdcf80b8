// kestovar-scan: the window's scan on the command line.
#include "console.h"
#include "fix_commands.h"
#include "options.h"
#include "report_targets.h"
#include "scan_run.h"

#include <atomic>

using namespace kestovar::cli;

int main(int argc, char** argv) {
    init_process();
    ParseResult parsed = parse_arguments(native_arguments(argc, argv));
    const bool informing = parsed.options.help || parsed.options.version;
    if (parsed.error.empty() && !informing)
        parsed.error = same_report_file_error(parsed.options);
    kestovar::SysError ignored;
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
    static std::atomic<bool> stop{false};
    static std::atomic<bool> interrupted{false};
    catch_interrupt(&stop, &interrupted);
    int status = 0;
    if (parsed.options.apply || parsed.options.undo) {
        status = run_fix(parsed.options, stop, interrupted);
    } else {
        const std::unique_ptr<HitHook> proposal =
            parsed.options.propose ? make_propose_hook(parsed.options) : nullptr;
        status = run_scan(parsed.options, stop, interrupted, proposal.get());
    }
    // Whatever was saved is complete and nothing is left behind: now end as the signal would.
    if (interrupted.load())
        end_by_interrupt();
    return status;
}
