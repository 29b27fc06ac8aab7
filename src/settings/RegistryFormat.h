// The settings file's grammar: the registry export format, as the settings store reads it
// (SettingsStore.cpp, where the settings are no registry) and as tests, benchmarks and the demo
// write it. Its words live here once, so that the writers and the reader cannot come to spell
// them differently.
//
//   REGEDIT4                                   (or "Windows Registry Editor Version 5.00")
//   ; a comment
//   [HKEY_CURRENT_USER\Software\Some\Key]      (HKCU for short; matched case-insensitively)
//   "Name"=dword:00000001                      REG_DWORD, 4 bytes little-endian
//   "Name"=hex(b):01,00,00,00,00,00,00,00      REG_QWORD; hex(N): any type N, in hex
//   "Name"=hex:01,02,\                         REG_BINARY; '\' continues on the next line
//     03
//   "Name"="text with \" and \\"               REG_SZ: the bytes plus a NUL
//   @=dword:1                                  the key's default value, whose name is ""
//   "Name"=-                                   removes the value
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace zindle::settings {

// The library's settings key under the current user.
inline constexpr char kSettingsKeyPath[] = "Software\\Tarvik\\Vorpel\\Zindle\\Config";

inline constexpr std::string_view kExportHeader = "REGEDIT4";
inline constexpr std::string_view kExportHeaderUnicode = "Windows Registry Editor Version 5.00";
inline constexpr std::string_view kCurrentUserRoot = "HKEY_CURRENT_USER";
inline constexpr std::string_view kCurrentUserShortRoot = "HKCU";
inline constexpr std::string_view kExportLineEnd = "\r\n";
inline constexpr char kExportComment = ';';
inline constexpr char kExportContinuation = '\\';
inline constexpr char kExportDefaultValue = '@';
inline constexpr std::string_view kExportRemoval = "-";
inline constexpr std::string_view kDwordData = "dword:";
inline constexpr std::string_view kBinaryData = "hex:";
inline constexpr std::string_view kTypedDataOpen = "hex(";  // then the type in hex, then "):"
inline constexpr std::size_t kDwordDigits = 8;

// An export of one key of the current user: the header, a blank line, the section, then
// `valueLines` as they stand (each ending in kExportLineEnd).
inline std::string ExportText(std::string_view keyPath, std::string_view valueLines) {
    std::string text(kExportHeader);
    text.append(kExportLineEnd).append(kExportLineEnd);
    text.append("[").append(kCurrentUserRoot).append("\\").append(keyPath).append("]");
    text.append(kExportLineEnd).append(valueLines);
    return text;
}

// The settings key's export with `valueLines`.
inline std::string SettingsExportText(std::string_view valueLines) {
    return ExportText(kSettingsKeyPath, valueLines);
}

// "Name"=dword:0000002a, with its line end. `name` is written as it stands (no quote in it).
inline std::string DwordLine(std::string_view name, std::uint32_t value) {
    char digits[kDwordDigits + 1];
    std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(value));
    std::string line = "\"";
    line.append(name).append("\"=").append(kDwordData).append(digits).append(kExportLineEnd);
    return line;
}

// One value line of an export, as the reader hands it on.
struct ExportValue {
    std::string name;     // "" for the key's default value
    bool remove = false;  // "Name"=-
    std::uint32_t type = 0;
    std::string data;  // the value's bytes as the registry holds them
};

// What the reader meets, in file order.
class ExportVisitor {
  public:
    virtual ~ExportVisitor() = default;
    // A section header. `currentUser` is false for any other root, a deleted key ("[-...]")
    // or a header without its closing bracket; `path` is then empty. Otherwise `path` is the
    // key under the current user, without separators at either end (possibly empty).
    virtual void Section(bool currentUser, std::string_view path) = 0;
    // A value line that parses; lines that do not are skipped. Values before the first
    // section are handed on too: what they belong to is the visitor's choice.
    virtual void Value(const ExportValue& value) = 0;
};

// Reads `raw` (UTF-8, with or without a byte-order mark, or UTF-16LE with one). False, with
// nothing visited, when the first line that is neither blank nor a comment is not a header.
bool ReadExport(const std::string& raw, ExportVisitor& visitor);

// Case-insensitive equality of ASCII text, as registry names and paths compare.
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace zindle::settings
