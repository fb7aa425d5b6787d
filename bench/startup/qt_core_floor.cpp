// The floor of a Qt Core command: the application object made and the program ended; with the
// argument "loop" it stays in its event loop until killed (the memory floor of a Qt Core loop).
#include <QCoreApplication>
#include <cstring>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "loop") == 0) {
        return app.exec();
    }
    return 0;
}
