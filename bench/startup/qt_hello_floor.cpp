// The floor of a Qt window: a label in a window, shown; runs until closed (the first-paint
// probe ends it after its first paint).
#include <QApplication>
#include <QLabel>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QLabel label(QStringLiteral("Hello"));
    label.resize(400, 300);
    label.show();
    return app.exec();
}
