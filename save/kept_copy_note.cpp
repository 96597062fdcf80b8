/*
 * Turns what became of a kept copy into one message, led by the report it belongs to.
 */
#include "file_sink.h"

namespace kestovar {

std::string kept_copy_message(const KeptCopyNote& note) {
    const std::string report = display_utf8(note.report);
    switch (note.kind) {
    case KeptCopyNote::Kind::PutBack:
        // A PutBack note carries an empty reason, so none is shown.
        return report + ": put back as it was before a save of it was killed";
    case KeptCopyNote::Kind::Discarded:
        return report + ": the old content kept from a killed save of it was not put back (" +
               note.reason + ")";
    case KeptCopyNote::Kind::Stuck:
        // Leaving the switch here keeps a return on every path.
        break;
    }
    return report +
           ": cannot put back the old content kept from a killed save of it: " + note.reason +
           "; it is tried again next time";
}

} // namespace kestovar
