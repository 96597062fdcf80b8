#include "my_app.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    // Qt's pixel is a logical pixel: the window keeps its sizes at every display scale, and on a
    // 150% screen it is drawn at 1.5 times, not rounded to 1 or 2. At scale 1 nothing changes.
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    QApplication app(argc, argv);
    MyApp window;
    window.show();
    return app.exec();
}
