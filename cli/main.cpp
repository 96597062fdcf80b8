// kestovar-scan: the window's scan on the command line.
#include "console.h"
#include "options.h"
#include "scan_run.h"

#include <atomic>

using namespace kestovar::cli;

int main(int argc, char** argv) {
    init_process();
    const ParseResult parsed = parse_arguments(native_arguments(argc, argv));
    kestovar::SysError ignored;
    if (!parsed.error.empty()) {
        write_all(Stream::Err,
                  std::string(kProgramName) + ": " + parsed.error + "\nTry '" + kProgramName +
                      " --help' for more information.\n",
                  ignored);
        return kExitTrouble;
    }
    if (parsed.options.help || parsed.options.version) {
        const std::string text = parsed.options.help ? help_text() : version_text();
        return write_all(Stream::Out, text, ignored) ? kExitNone : kExitTrouble;
    }
    static std::atomic<bool> stop{false};
    static std::atomic<bool> interrupted{false};
    catch_interrupt(&stop, &interrupted);
    const int status = run_scan(parsed.options, stop, interrupted);
    // Whatever was saved is complete and nothing is left behind: now end as the signal would.
    if (interrupted.load())
        end_by_interrupt();
    return status;
}
