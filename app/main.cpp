#include "my_app.h"

#include <QApplication>

#include <csignal>

int main(int argc, char* argv[]) {
#ifdef SIGXFSZ
    // A file-size limit then fails a save's write with EFBIG, and the save fails cleanly.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    QApplication app(argc, argv);
    MyApp window;
    window.show();
    return app.exec();
}
