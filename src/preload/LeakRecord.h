// The blocks still live at exit, by site, and the faults reported, written for the launcher
// to list once the program has ended (symbolising inside a dying process would load debug
// information into it).
//
// The launcher names the file (ZINDLE_LEAKS) for the process it starts (ZINDLE_RUN_ROOT_PID).
// The text, one record a line:
//   zindle-leaks 1
//   depth D
//   dropped N                     stacks that found no room in the table of sites
//   module PATH                   numbered from 0 in the order given
//   site BLOCKS BYTES FRAME...    a FRAME is MODULE:0xOFFSET, or -:0xADDRESS outside any module
//   stack ID FRAME...             a stack a fault names
//   fault ALLOCATION FOUND RELEASE TEXT
//                                 a fault reported, with the ids of its stacks (0: none)
//   faults-not-kept N             faults reported beyond those kept
// The offset is the return address as the module's file numbers it. Messages are one line.
#pragma once

namespace zindle::preload {

// Reads the file's name at start-up, while reading the environment is safe.
void PrepareLeakRecord();
// Writes the record when this process is the one the launcher asked it of.
void WriteLeakRecord();
// The record's file where this process is to write one, else null (read only; a signal
// handler may ask).
const char* LeakRecordPath();

}  // namespace zindle::preload
