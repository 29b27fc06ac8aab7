// The library's application object: owns the single MemoryManager from start-up to
// shut-down and runs both in their fixed order.
#pragma once

namespace zindle {

class MemoryLog;
class MemoryManager;

class MemoryApp {
  public:
    MemoryApp() = default;
    ~MemoryApp();
    MemoryApp(const MemoryApp&) = delete;
    MemoryApp& operator=(const MemoryApp&) = delete;

    // Reads the settings, opens the log and creates the manager. Reports success even when
    // the manager could not be created: the exports then answer failures.
    bool InitInstance();
    // Shows the report when asked to, destroys the manager and closes the log.
    int ExitInstance();

    MemoryManager* Manager() const { return memoryManager; }

  private:
    MemoryManager* memoryManager = nullptr;
};

// The library's two static objects, constructed in this order and destroyed in reverse.
MemoryLog& TheMemoryLog();
MemoryApp& TheApp();

// Shows the modal memory report for the current state of the library.
void ShowMemoryReport();
// The same, or a debugger message when the report cannot be built for want of memory.
void ShowMemoryReportOrSayWhyNot();

// Entry points for a target whose loader calls the library at attach and detach.
void StartLibrary();
void StopLibrary();

}  // namespace zindle
