#pragma once

// What the widget test programs share: the start options (--scale and --shots), a rendering in
// device pixels, screenshots to look at, and an event-loop wait with a bound against hangs.

#include <QApplication>
#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QImage>
#include <QString>
#include <QTest>
#include <QWidget>

namespace widget_test {

struct StartOptions {
    double factor = 1.0;  // the display scale the run uses
    QString shotDir;      // where screenshots go, one folder per scale; empty: none
};

/// Reads --scale=<QT_SCALE_FACTOR> and --shots=<folder> (other arguments are left for the
/// caller), sets the scale and, unless one is chosen, the offscreen platform. Call it before
/// the application object exists: Qt reads both only then.
inline StartOptions ReadStartOptions(int argc, char** argv) {
    QByteArray scale = "1";
    QString shots;
    for (int i = 1; i < argc; ++i) {
        const QByteArray a(argv[i]);
        if (a.startsWith("--scale=")) {
            scale = a.mid(8);
        } else if (a.startsWith("--shots=")) {
            shots = QString::fromLocal8Bit(a.mid(8));
        }
    }
    qputenv("QT_SCALE_FACTOR", scale);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    StartOptions options;
    options.factor = scale.toDouble();
    if (!shots.isEmpty()) {
        options.shotDir = shots + QStringLiteral("/%1").arg(qRound(options.factor * 100));
        QDir().mkpath(options.shotDir);
    }
    return options;
}

/// The widget as painted, in device pixels.
inline QImage render(QWidget* w) {
    QApplication::processEvents();
    QImage img = w->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    img.setDevicePixelRatio(1.0);
    return img;
}

/// Saves a rendering for looking at, when the run was given a folder.
inline void saveShot(const QString& dir, const QImage& image, const QString& name) {
    if (!dir.isEmpty()) {
        image.save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
    }
}

/// Runs the event loop until the condition holds or the bound passes (a bound against hangs,
/// not a measurement).
template <typename Pred>
bool waitUntil(Pred pred, int boundMs = 20000) {
    QDeadlineTimer deadline(boundMs);
    while (!pred()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QTest::qSleep(5);
    }
    return true;
}

}  // namespace widget_test
