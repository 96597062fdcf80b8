// Renders kestovar-icon.svg at 256x256: into the .ico that the window loads, or into the PNG
// that the desktop's icon theme gets.
// make_icon SVG OUT.ico|OUT.png
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QSvgRenderer>

int main(int argc, char* argv[]) {
    QGuiApplication app(argc, argv);
    if (argc != 3)
        return 2;
    QSvgRenderer svg(QString::fromLocal8Bit(argv[1]));
    if (!svg.isValid())
        return 1;
    QImage image(256, 256, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    svg.render(&painter);
    painter.end();
    const QString out = QString::fromLocal8Bit(argv[2]);
    QImageWriter writer(out, out.endsWith(QLatin1String(".png")) ? "png" : "ico");
    return writer.write(image) ? 0 : 1;
}
