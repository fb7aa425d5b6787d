// The floor of an idle connected window: a window of the main window's size whose only work is
// a label showing the connection time, set once a second, and two rate labels that never change.
// Whatever the window spends idle beyond this program is its own.
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTimer>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.resize(410, 250);
    QLabel clock(QStringLiteral("00:00:00"), &window);
    clock.setGeometry(202, 130, 62, 12);
    QLabel receive(QStringLiteral("0"), &window);
    receive.setGeometry(129, 91, 45, 17);
    QLabel send(QStringLiteral("0"), &window);
    send.setGeometry(210, 91, 45, 17);
    QElapsedTimer since;
    since.start();
    QTimer tick;
    tick.setInterval(1000);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 s = since.elapsed() / 1000;
        clock.setText(QStringLiteral("%1:%2:%3")
                          .arg(s / 3600, 2, 10, QLatin1Char('0'))
                          .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
                          .arg(s % 60, 2, 10, QLatin1Char('0')));
    });
    tick.start();
    window.setWindowTitle(QStringLiteral("clock floor"));
    window.show();
    return app.exec();
}
