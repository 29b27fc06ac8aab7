// zindle-report: shows the memory report read from standard input until the user closes it.
#include <QApplication>
#include <cstdio>
#include <cstring>

#include "DisplayProbe.h"
#include "ReportWindow.h"
#include "StandardInput.h"

namespace {

constexpr char kUsage[] =
    "usage: zindle-report < REPORT\n"
    "\n"
    "Shows the memory report read from standard input in a window until it is closed.\n"
    "The Zindle library starts it for ZindleReport() and writes the report to its input;\n"
    "when no display can be opened it exits with status 1 and the library writes the\n"
    "report to standard error.\n"
    "\n"
    "options:\n"
    "  -h, --help   this text\n"
    "  --version    the version\n";

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::puts("zindle-report " ZINDLE_VERSION);
            return 0;
        }
    }
    // Read before the display is opened, so the writer is never left blocked on a full pipe.
    QByteArray text = zindle::viewer::ReadAllStandardInput();
    if (!zindle::viewer::DisplayCanBeOpened(argc, argv)) {
        std::fputs("zindle-report: no display can be opened\n", stderr);
        return 1;
    }
    QApplication application(argc, argv);
    zindle::viewer::ReportWindow window(std::move(text));
    window.exec();
    // The window only ever ends by closing, which its caller sees as the one normal outcome.
    return 0;
}
