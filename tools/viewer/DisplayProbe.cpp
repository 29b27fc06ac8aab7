/*
 * Forks a child that builds a throwaway QGuiApplication, then turns the way that child ended into
 * the answer.
 */
#include "DisplayProbe.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <cerrno>

namespace zindle::viewer {

bool DisplayCanBeOpened(int argc, char** argv) {
    const pid_t child = fork();
    if (child < 0)
        return true;
    if (child == 0) {
        // Qt's complaint belongs to the probe, not to the user.
        const int nowhere = open("/dev/null", O_WRONLY);
        if (nowhere >= 0)
            dup2(nowhere, STDERR_FILENO);
        QGuiApplication probe(argc, argv);
        // Skips the probe's destructor and the exit handlers and unflushed stdio buffers copied
        // from the parent.
        _exit(0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return true;
    }
    // Qt aborts when no platform plugin loads, so death by signal also means no.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace zindle::viewer
