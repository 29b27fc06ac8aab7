// Writing the report to the file the user chose: the bytes exactly as received, nothing
// added (no terminator, no byte-order mark, line ends untouched).
#pragma once

#include <QByteArray>
#include <QString>

namespace zindle::viewer {

enum class ReportFileResult {
    Written,
    CannotCreate,  // the file could not be created or opened for writing
    WriteFailed,   // created, but not every byte reached it (a full disk, an I/O error)
};

// Creates `path` or cuts it to length 0, then writes `text`.
ReportFileResult WriteReportFile(const QString& path, const QByteArray& text);

}  // namespace zindle::viewer
