#pragma once
// One QApplication for the whole test program, made on first use.

#include <QApplication>

inline QApplication& qt_test_app()
{
    static int argc = 1;
    static char name[] = "quorvin-ui-test";
    static char* argv[] = {name, nullptr};
    static QApplication app(argc, argv);
    return app;
}
