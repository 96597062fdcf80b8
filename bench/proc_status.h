#pragma once

// Memory figures of this process, from /proc/self/status (Linux).

#include <QByteArray>
#include <QFile>

#include <fstream>

// A field such as "VmRSS:" or "VmHWM:" in kB, or -1 when it cannot be read.
inline long proc_status_kb(const char* field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray key(field);
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLong();
    return -1;
}

// Starts VmHWM afresh from the current resident size.
inline void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}
