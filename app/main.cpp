#include "file_sink.h"
#include "my_app.h"

#include <QApplication>

#include <csignal>

int main(int argc, char* argv[]) {
#ifdef SIGXFSZ
    // A file-size limit then fails a save's write with EFBIG, and the save fails cleanly.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    // Qt's pixel is a logical pixel: the window keeps its sizes at every display scale.
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
#ifdef Q_OS_WIN
    // Windows reports the scale the user chose (125%, 150%, ...): it is taken as it is, so a
    // 150% screen shows the window 1.5 times as large, not 1 or 2 times. Elsewhere Qt's whole
    // factors stay, as an X server's DPI is often just near 96 (100 on Xvfb), and scale 1 must
    // stay 1.
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
#endif
    (void)kestovar::restore_kept_copies(); // puts back reports that a killed save left mixed
    QApplication app(argc, argv);
    MyApp window;
    window.show();
    return app.exec();
}
