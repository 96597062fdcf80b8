/*
 * Drives a save through three hooks of the caller, holding no dialog or file code itself. Each
 * round passes the path from ask_path to write, and the status that comes back decides between
 * another round and the end.
 */
#include "save_loop.h"

namespace kestovar {

void run_save_loop(const SaveLoopHooks& hooks) {
    for (;;) {
        const QString save_path = hooks.ask_path();
        if (save_path.isEmpty())
            return;
        const SaveResult result = hooks.write(save_path);
        switch (result.status) {
        case SaveResult::Status::Written:
        case SaveResult::Status::Abandoned:
            return;
        case SaveResult::Status::Refused:
            hooks.alert(QStringLiteral("Error"), QStringLiteral("Cannot save to ") + save_path +
                                                     QStringLiteral(". The file may be in use."));
            // This continues the for loop, not the switch, so ask_path runs again.
            continue;
        case SaveResult::Status::Failed:
            hooks.alert(QStringLiteral("Error"), QStringLiteral("Cannot save to ") + save_path +
                                                     QStringLiteral(": ") + result.reason +
                                                     QStringLiteral("."));
            return;
        }
    }
}

} // namespace kestovar
