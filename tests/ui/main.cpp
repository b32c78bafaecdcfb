// The Qt tests run offscreen unless told otherwise; every test class runs, and the result counts all of them.
#include <QApplication>
#include <QTest>

#include <clocale>

#include "tests/ui/main_window_test.h"
#include "tests/ui/dialog_presenter_test.h"
#include "tests/ui/window_texts_test.h"

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    app.setQuitOnLastWindowClosed(false);
    int failed = 0;
    {
        MainWindowTest test;
        failed += QTest::qExec(&test, argc, argv);
    }
    {
        DialogPresenterTest test;
        failed += QTest::qExec(&test, argc, argv);
    }
    {
        WindowTextsTest test;
        failed += QTest::qExec(&test, argc, argv);
    }
    return failed == 0 ? 0 : 1;
}
