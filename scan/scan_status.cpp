/*
 * Words a scan's counts and outcome as English text: one text while it runs, one when it has
 * ended, and a list of folders that could not be read. A shown value of 0 or more adds the
 * sentence about the full results area; a negative one leaves it out. Nothing here keeps state
 * between calls.
 */
#include "scan_status.h"

#include <QLocale>

namespace kestovar {

namespace {

QString number(std::uint64_t n) {
    // The fixed locale keeps the grouping in step with the English words: 1234567 reads 1,234,567
    // on every system.
    return QLocale(QLocale::English).toString(static_cast<qulonglong>(n));
}

QString counted(std::uint64_t n, const char* one, const char* many) {
    return number(n) + QLatin1Char(' ') + QLatin1String(n == 1 ? one : many);
}

QString duration(qint64 ms) {
    if (ms < 1000)
        return QStringLiteral("%1 ms").arg(ms);
    return QStringLiteral("%1 s").arg(QString::number(static_cast<double>(ms) / 1000.0, 'f', 1));
}

QString full_text(std::int64_t shown) {
    return QStringLiteral(" The results area is full: it shows the first %1 of them.")
        .arg(number(static_cast<std::uint64_t>(shown)));
}

} // namespace

QString progress_text(std::uint64_t entries_checked, std::uint64_t hits, std::int64_t shown) {
    QString text = QStringLiteral("Scanning: %1 checked, %2 found so far")
                       .arg(counted(entries_checked, "entry", "entries"),
                            counted(hits, "long path", "long paths"));
    if (shown >= 0)
        text += QLatin1Char('.') + full_text(shown);
    return text;
}

QString outcome_text(const ScanOutcome& outcome, std::int64_t shown) {
    // Tested first because nothing was walked then, and the text below would call the scan
    // complete.
    if (!outcome.not_started.isEmpty())
        return QStringLiteral("Scan could not start: %1.").arg(outcome.not_started);
    QString text =
        QStringLiteral("%1: %2 checked, %3 found in %4.")
            .arg(outcome.stopped ? QStringLiteral("Scan stopped") : QStringLiteral("Scan complete"),
                 counted(outcome.entries_checked, "entry", "entries"),
                 counted(outcome.hits, "long path", "long paths"), duration(outcome.elapsed_ms));
    if (shown >= 0)
        text += full_text(shown);
    if (outcome.unreadable_count > 0) {
        text += QLatin1Char(' ');
        text += outcome.unreadable_count == 1 ? QStringLiteral("1 folder could not be read.")
                                              : QStringLiteral("%1 folders could not be read.")
                                                    .arg(number(outcome.unreadable_count));
    }
    return text;
}

QString unreadable_tooltip(const ScanOutcome& outcome) {
    if (outcome.unreadable_count == 0)
        return {};
    QString text = QStringLiteral("Could not be read:");
    const std::size_t shown = outcome.unreadable.size(); // the session keeps only the first few
    // Both values go into one arg call, so a path that itself contains %2 stays as it is.
    for (std::size_t i = 0; i < shown; ++i)
        text += QStringLiteral("\n%1: %2")
                    .arg(outcome.unreadable[i].path, outcome.unreadable[i].reason);
    // One report may stand for several folders, so the count can exceed even a short list: a
    // single report with 3 more folders gives one line and "... and 3 more".
    if (outcome.unreadable_count > shown)
        text += QStringLiteral("\n... and %1 more").arg(number(outcome.unreadable_count - shown));
    return text;
}

} // namespace kestovar
