// The floor of a Qt Core command: the application object made and the program ended.
#include <QCoreApplication>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    return 0;
}
