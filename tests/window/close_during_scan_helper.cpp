// Starts the window as the program does, begins a long scan over the folder list read from the
// file named by argv[1], closes the window while the scan runs, and reports how long the
// process took from the close to the end of main.
#include "my_app.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>

#include <cstdio>

int main(int argc, char* argv[]) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QElapsedTimer since_close;
    bool running_at_close = false;
    int code = 0;
    {
        MyApp window;
        window.show();
        QFile list(QString::fromLocal8Bit(argv[1]));
        if (!list.open(QIODevice::ReadOnly))
            return 2;
        window.findChild<QLineEdit*>("path_length_input")->setText("0");
        window.findChild<QTextEdit*>("first_textarea")
            ->setPlainText(QString::fromUtf8(list.readAll()));
        QTimer::singleShot(0, [&] { window.findChild<QPushButton*>("scan_button")->click(); });
        QTimer::singleShot(300, [&] {
            running_at_close = window.scan_running();
            since_close.start();
            window.close();
        });
        code = app.exec();
    }
    std::printf("running_at_close=%d exit_ms=%lld\n", running_at_close ? 1 : 0,
                static_cast<long long>(since_close.elapsed()));
    return code;
}
