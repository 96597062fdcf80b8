#pragma once

// The few things the command line needs from the platform: its arguments, its standard
// streams written as bytes, and Ctrl-C.

#include "native_path.h"
#include "stop_source.h"
#include "sys_error.h"

#include <QString>

#include <atomic>
#include <string_view>
#include <vector>

namespace kestovar::cli {

enum class Stream { Out, Err };

// The arguments after the program's name, as the system holds them (UTF-16 on Windows).
std::vector<NativeString> native_arguments(int argc, char** argv);

// An argument as text: decoded from the locale's encoding on POSIX.
QString argument_text(NativeView arg);

// Prepares the process: the user's locale, which the text report's encoding follows.
void init_process();

bool is_terminal(Stream stream);
// Columns of the terminal behind the stream; 0 when unknown.
int terminal_columns(Stream stream);

// Writes all of `bytes`, UTF-8 text or raw path bytes. A Windows console gets the text as
// UTF-16, whatever its code page; everything else gets the bytes unchanged.
bool write_all(Stream stream, std::string_view bytes, SysError& error);

// From now on the first Ctrl-C (on POSIX also SIGTERM or SIGHUP) requests `stop`, from a
// thread and never inside a signal handler. A second asks for the report being saved to be
// abandoned (see abandon_requested); a third ends the process at once.
void catch_interrupt(StopSource& stop);

// Whether an interrupt has requested the stop.
bool interrupt_received();

// Whether a second interrupt asked that the report being saved be given up.
bool abandon_requested();

// Ends the process as the interrupt would have without a handler: on POSIX by the signal
// itself, so that a shell loop stops as it does for find or grep; on Windows with status 130.
[[noreturn]] void end_by_interrupt();

// The end of each listed line: the text report's native line end.
#ifdef _WIN32
inline constexpr std::string_view kLineEnd = "\r\n";
#else
inline constexpr std::string_view kLineEnd = "\n";
#endif

} // namespace kestovar::cli
