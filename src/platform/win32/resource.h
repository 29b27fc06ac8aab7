// Identifiers of the library's resources, shared by the resource script and the code that
// shows the Memory Report window.
#pragma once

#define IDD_MEMORY_REPORT 2000
#define IDC_REPORT_TEXT 2000
#define IDC_SAVE 2001
