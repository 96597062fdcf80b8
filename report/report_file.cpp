#include "report_file.h"

#include "file_sink.h"

#include <QFile>

namespace kestovar {

namespace {

NativeString native_path(const QString& path) {
#ifdef _WIN32
    return path.toStdWString();
#else
    const QByteArray bytes = QFile::encodeName(path);
    return NativeString(bytes.constData(), static_cast<std::size_t>(bytes.size()));
#endif
}

SaveResult result_of(const WriteOutcome& outcome) {
    switch (outcome.kind) {
    case WriteOutcome::Kind::Written:
        return SaveResult::written();
    case WriteOutcome::Kind::Refused:
        return {SaveResult::Status::Refused, QString::fromStdString(outcome.reason)};
    case WriteOutcome::Kind::Failed:
        break;
    }
    return {SaveResult::Status::Failed, QString::fromStdString(outcome.reason)};
}

} // namespace

SaveResult write_report_file(const QString& path, std::string_view bytes) {
    return result_of(write_file(native_path(path), bytes));
}

SaveResult write_report_file(const QString& path, const Fill& fill) {
    return result_of(write_file(native_path(path), fill));
}

QString summary_line(qsizetype total_paths, QStringView threshold_text) {
    QString line = QStringLiteral("There were ") + QString::number(total_paths) +
                   QStringLiteral(" paths longer than ");
    line.append(threshold_text);
    line.append(QLatin1Char('.'));
    return line;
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

} // namespace kestovar
