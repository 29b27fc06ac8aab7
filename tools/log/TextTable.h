// Rows of cells written either as aligned columns for a terminal or as CSV.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace zindle::logtool {

class TextTable {
  public:
    enum class Align { Left, Right };
    struct Column {
        std::string title;
        Align align = Align::Left;
    };

    explicit TextTable(std::vector<Column> columns) : columns_(std::move(columns)) {}

    void AddRow(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
    bool Empty() const { return rows_.empty(); }

    void WriteText(std::ostream& out) const;
    void WriteCsv(std::ostream& out) const;

    static std::string CsvField(const std::string& text);

  private:
    std::vector<Column> columns_;
    std::vector<std::vector<std::string>> rows_;
};

}  // namespace zindle::logtool
