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
            continue;
        case SaveResult::Status::Failed:
            hooks.alert(QStringLiteral("Error"), QStringLiteral("Cannot save to ") + save_path +
                                                     QStringLiteral(": ") + result.reason +
                                                     QStringLiteral("."));
            return;
        }
    }
}

ResultsPieces abandonable(ResultsPieces results, const std::atomic<bool>& abandon) {
    return [results = std::move(results), &abandon](const auto& take) {
        results([&](QStringView piece) {
            if (!abandon.load(std::memory_order_relaxed))
                take(piece);
        });
    };
}

Fill abandonable(Fill fill, const std::atomic<bool>& abandon) {
    return [fill = std::move(fill), &abandon](const Emit& hand_over) -> std::string {
        std::string reason = fill([&](std::string& piece) {
            return !abandon.load(std::memory_order_relaxed) && hand_over(piece);
        });
        // Given up with a reason of its own, so that the sink keeps the old file.
        if (abandon.load(std::memory_order_relaxed))
            return "the save was abandoned";
        return reason;
    };
}

Fill fill_of(std::string_view bytes) {
    return [bytes](const Emit& hand_over) -> std::string {
        constexpr std::size_t kPiece = 8u << 20;
        std::string piece;
        for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
            piece.assign(bytes.substr(at, kPiece));
            if (!hand_over(piece))
                break;
        }
        return {};
    };
}

} // namespace kestovar
