#pragma once

// What every printer and every analysis of a run implements. The run loop hands each sink
// the walk's events strictly in the walk's order, operand boundaries included, all on the
// walking thread; a sink needs no lock of its own.

#include "file_sink.h"
#include "native_path.h"
#include "rules.h"
#include "sys_error.h"

#include <string>

namespace kestovar {
class HtmlRenames;
}

namespace kestovar::cli {

// What the baseline says of a hit: nothing without a baseline; new, or found before too.
enum class Seen : unsigned char { Unknown, New, Before };

class HitSink {
  public:
    virtual ~HitSink() = default;
    // Where saved scans are replayed (--from): the operands that follow, until the next call,
    // are those of saved scan `index`, which `name` names (its label, or its host).
    virtual void begin_source(std::size_t index, const std::string& name) {
        (void)index;
        (void)name;
    }
    // The walk of the folder operand `top` begins.
    virtual void begin_top(NativeView top) { (void)top; }
    // One hit; it and what it views are valid only during the call.
    virtual void hit(const check::Hit& hit, Seen seen) = 0;
    // A folder that could not be read (an operand among them).
    virtual void unreadable(NativeView path, const SysError& error) {
        (void)path;
        (void)error;
    }
    // The walk is over, ended or stopped.
    virtual void end() {}
};

// A sink that another room adds to a run, such as the proposal of renames: it sees every hit
// as the printers do; once a walk that was not cut short is over, what it made is saved to its
// file and its line added to the status.
class ExtraOutput : public HitSink {
  public:
    virtual const NativeString& file() const = 0;
    // The file's bytes, made once the walk is over: handed to the file sink in pieces, as
    // often as it asks (a save may start over).
    virtual Fill finish() = 0;
    // After finish(): one line for the status.
    virtual std::string status() const = 0;
    // After finish(): the renames it made, for the HTML report; none by default.
    virtual const HtmlRenames* page_renames() { return nullptr; }
};

} // namespace kestovar::cli
