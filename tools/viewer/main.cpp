// zindle-report: shows the memory report read from standard input until the user closes it.
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "DisplayProbe.h"
#include "ReportWindow.h"
#include "StandardInput.h"

namespace {

constexpr char kUsage[] =
    "usage: zindle-report [--program NAME --pid N] < REPORT\n"
    "\n"
    "Shows the memory report read from standard input in a window until it is closed.\n"
    "The Zindle library starts it for ZindleReport() and writes the report to its input;\n"
    "when no display can be opened it exits with status 1 and the library writes the\n"
    "report to standard error.\n"
    "\n"
    "options:\n"
    "  --program NAME  the program whose report it is, for the title and the file\n"
    "                  name Save suggests\n"
    "  --pid N         that program's process id, for the title\n"
    "  -h, --help      this text\n"
    "  --version       the version\n";

}  // namespace

int main(int argc, char** argv) {
    zindle::viewer::ReportSource source;
    // Qt sees only its own options: a program named "-platform" must stay a name.
    std::vector<char*> qtArguments = {argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::puts("zindle-report " ZINDLE_VERSION);
            return 0;
        }
        const bool program = std::strcmp(argv[i], "--program") == 0;
        const bool pid = std::strcmp(argv[i], "--pid") == 0;
        if (!program && !pid) {
            qtArguments.push_back(argv[i]);
            continue;
        }
        char* end = nullptr;
        const long long number = i + 1 < argc ? std::strtoll(argv[i + 1], &end, 10) : -1;
        if (i + 1 >= argc || (pid && (end == argv[i + 1] || *end != '\0' || number <= 0))) {
            std::fprintf(stderr, "zindle-report: %s needs a %s\n\n%s", argv[i],
                         pid ? "process id" : "value", kUsage);
            return 2;
        }
        if (program)
            source.program = QString::fromLocal8Bit(argv[i + 1]);
        else
            source.processId = number;
        ++i;
    }
    qtArguments.push_back(nullptr);
    int qtArgumentCount = static_cast<int>(qtArguments.size()) - 1;
    // Read before the display is opened, so the writer is never left blocked on a full pipe.
    QByteArray text = zindle::viewer::ReadAllStandardInput();
    if (!zindle::viewer::DisplayCanBeOpened(qtArgumentCount, qtArguments.data())) {
        std::fputs("zindle-report: no display can be opened\n", stderr);
        return 1;
    }
    QApplication application(qtArgumentCount, qtArguments.data());
    zindle::viewer::ReportWindow window(std::move(text), std::move(source));
    window.exec();
    // The window only ever ends by closing, which its caller sees as the one normal outcome.
    return 0;
}
