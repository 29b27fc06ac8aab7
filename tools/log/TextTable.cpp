/*
 * Writes the collected rows as padded columns or as CSV. The text form needs two passes over the
 * rows, one to measure and one to print; CSV needs one. Neither changes the table, so both can be
 * written from the same rows.
 */
#include "TextTable.h"

#include <algorithm>

namespace zindle::logtool {

void TextTable::WriteText(std::ostream& out) const {
    std::vector<size_t> widths;
    for (const Column& column : columns_)
        widths.push_back(column.title.size());
    for (const auto& row : rows_) {
        // Cells beyond the last column are neither measured nor printed in the text form.
        for (size_t i = 0; i < row.size() && i < widths.size(); ++i) {
            widths[i] = std::max(widths[i], row[i].size());
        }
    }
    const auto writeRow = [&](const std::vector<std::string>& cells) {
        std::string line;
        for (size_t i = 0; i < columns_.size(); ++i) {
            // A row shorter than the columns is filled up with empty cells.
            const std::string& cell = i < cells.size() ? cells[i] : std::string();
            const std::string pad(widths[i] - std::min(widths[i], cell.size()), ' ');
            if (i > 0)
                line += "  ";
            line += columns_[i].align == Align::Right ? pad + cell : cell + pad;
        }
        // Padding after the last cell would leave invisible blanks at the line's end.
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        out << line << '\n';
    };
    std::vector<std::string> titles;
    for (const Column& column : columns_)
        titles.push_back(column.title);
    writeRow(titles);
    for (const auto& row : rows_)
        writeRow(row);
}

std::string TextTable::CsvField(const std::string& text) {
    // Plain fields stay unquoted. In a quoted one, inner quotes are doubled: a,"b" becomes
    // "a,""b""".
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

void TextTable::WriteCsv(std::ostream& out) const {
    for (size_t i = 0; i < columns_.size(); ++i) {
        out << (i > 0 ? "," : "") << CsvField(columns_[i].title);
    }
    out << '\n';
    for (const auto& row : rows_) {
        for (size_t i = 0; i < row.size(); ++i)
            out << (i > 0 ? "," : "") << CsvField(row[i]);
        out << '\n';
    }
}

}  // namespace zindle::logtool
