#include "ui/QuillnetApp.h"

int main(int argc, char** argv) {
    return RunQuillnet(argc, argv);
}
