// Pieces every command's output shares: how addresses, contexts and places are spelled, and
// the block of facts about the reading itself that opens each JSON answer.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "Analysis.h"
#include "JsonWriter.h"
#include "LogAnalyzer.h"

namespace zindle::logtool {

// "0x" and at least eight hex digits, as the log writes addresses.
std::string FormatAddress(uint64_t address);
// The context as shown to people: "(unnamed)" for the contexts the log leaves blank.
std::string DisplayContext(const std::string& name);
// "file:line" of a log line, with the file as given on the command line.
std::string LogPlace(const LogAnalyzer& analysis, uint32_t file, uint64_t lineNumber);
// "source.cpp:12", "/path/module+0x1a2b" for a preload source (a module and an offset), or
// "(no file)".
std::string SourcePlace(const std::string& file, int32_t line);
// "12.3 MB" style, in units of 1024.
std::string FormatBytes(uint64_t bytes);

// Opens the JSON answer: files, lines and bytes read, unreadable lines. The caller adds its
// own fields and closes the object.
void BeginJsonAnswer(JsonWriter& json, const LogAnalyzer& analysis, const char* command);
void WriteJsonAllocation(JsonWriter& json, const LogAnalyzer& analysis,
                         const AllocationRef& allocation);
// The "unmatchedReleases" field: every release of an address with no live block.
void WriteJsonUnmatchedReleases(JsonWriter& json, const LogAnalyzer& analysis);

}  // namespace zindle::logtool
