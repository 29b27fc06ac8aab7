// Whether Qt can open its platform (the display) before the window's application object is
// made: Qt ends the process when it cannot, with a hint to reinstall that is wrong here.
#pragma once

namespace zindle::viewer {

// Tries in a child process, so that a failure costs only the child. True when the child could
// make its application object, or when no child could be started to tell.
bool DisplayCanBeOpened(int argc, char** argv);

}  // namespace zindle::viewer
