// The README's table of settings against the settings table itself: the table between the
// marker lines of its "Settings" section must be the one made here from the rows, so the
// documentation cannot come to name a spelling, a type or a default the code does not use.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "settings/SettingsTable.h"

namespace zindle::settings {
namespace {

// Builds a Markdown table from the rows of kSettings and compares it, byte for byte, with the text
// between two marker lines in the README. MarkdownTable makes one line per row, in the order of
// kSettings, using Code, TypeName and DefaultCell for the cells and Cell to escape them. The test
// finds both markers first, and when the texts differ it prints the expected table, ready to paste
// in.
constexpr char kBegin[] = "<!-- settings table: made from src/settings/SettingsTable.h -->";
constexpr char kEnd[] = "<!-- end of the settings table -->";

std::string Code(const std::string& text) {
    std::string code;
    // Empty text stays empty, so a missing value shows as a blank cell and not as a bare pair of
    // backticks.
    if (!text.empty())
        code.append("`").append(text).append("`");
    return code;
}

// Takes the fields of a row that may be null; std::string must not be built from a null pointer,
// so null becomes empty text.
std::string Code(const char* text) {
    return Code(std::string(text != nullptr ? text : ""));
}

std::string TypeName(SettingType type) {
    switch (type) {
        case SettingType::Flag:
            return "flag";
        case SettingType::Number:
            return "number";
        case SettingType::Method:
            return "method";
        case SettingType::Choice:
            return "choice";
        case SettingType::Path:
            return "path";
        case SettingType::Names:
            return "key of names";
        case SettingType::Action:
            return "action";
    }
    // Reached only by a value outside the cases above.
    return "?";
}

std::string DefaultCell(const SettingRow& row) {
    // Reads the first character unchecked, so a row without a default needs an empty string here,
    // not null.
    if (row.defaultValue[0] == '\0')
        return {};
    // A method's default shows its name and its number, in the form `name` (1).
    if (row.type == SettingType::Method)
        return Code(row.defaultValue)
            .append(" (")
            .append(std::to_string(DefaultMethod(row)))
            .append(")");
    if (row.type == SettingType::Number || row.type == SettingType::Flag)
        return row.defaultValue;
    return Code(row.defaultValue);
}

// A cell's text: one line, with the table's separator escaped.
std::string Cell(std::string text) {
    std::string cell;
    for (const char c : text) {
        if (c == '\n')
            cell += ' ';
        else if (c == '|')
            cell += "\\|";
        else
            cell += c;
    }
    return cell;
}

std::string MarkdownTable() {
    std::string table =
        "| registry value | environment | `zindle-run` | type | default | read by | meaning |\n"
        "|---|---|---|---|---|---|---|\n";
    for (const SettingRow* row : kSettings) {
        std::string option;
        // The alias comes first, then the option with its argument inside one code span: `alias`,
        // `option argument`.
        if (row->optionAlias != nullptr)
            option.append(Code(row->optionAlias)).append(", ");
        if (row->option != nullptr && row->argument != nullptr)
            option.append(Code(std::string(row->option).append(" ").append(row->argument)));
        else
            option.append(Code(row->option));
        // The order must match the seven columns of the heading above.
        const std::string cells[] = {Code(row->registryValue),
                                     Code(row->environment),
                                     option,
                                     TypeName(row->type),
                                     DefaultCell(*row),
                                     row->readBy,
                                     row->help};
        table += "|";
        // Escaping comes last, so a separator inside backticks is escaped too: a|b becomes a\|b.
        for (const std::string& cell : cells)
            table.append(" ").append(Cell(cell)).append(" |");
        table += "\n";
    }
    return table;
}

TEST(SettingsTableTest, ReadmeShowsTheTableOfEverySetting) {
    // Binary mode keeps line endings as stored, and the comparison expects plain \n.
    std::ifstream file(ZINDLE_README_PATH, std::ios::binary);
    ASSERT_TRUE(file) << ZINDLE_README_PATH;
    std::stringstream content;
    content << file.rdbuf();
    const std::string readme = content.str();
    const std::size_t begin = readme.find(kBegin);
    ASSERT_NE(begin, std::string::npos) << "the README has no line " << kBegin;
    const std::size_t start = readme.find('\n', begin) + 1;
    // Searching from the table's start passes over any earlier end marker.
    const std::size_t end = readme.find(kEnd, start);
    ASSERT_NE(end, std::string::npos) << "the README has no line " << kEnd;
    // A blank line ends the table before the closing marker.
    EXPECT_EQ(readme.substr(start, end - start), MarkdownTable() + "\n")
        << "put this table between the marker lines of the README:\n"
        << MarkdownTable();
}

}  // namespace
}  // namespace zindle::settings
