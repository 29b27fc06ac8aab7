// zindle-report: shows the memory report read from standard input until the user closes it.
#include <QApplication>

#include "ReportWindow.h"
#include "StandardInput.h"

int main(int argc, char** argv) {
    // Read before the display is opened, so the writer is never left blocked on a full pipe.
    QByteArray text = zindle::viewer::ReadAllStandardInput();
    QApplication application(argc, argv);
    zindle::viewer::ReportWindow window(std::move(text));
    window.exec();
    // The window only ever ends by closing, which its caller sees as the one normal outcome.
    return 0;
}
