#include "ReportFile.h"

#include <QFile>

namespace zindle::viewer {

ReportFileResult WriteReportFile(const QString& path, const QByteArray& text) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return ReportFileResult::CannotCreate;
    }
    // flush() surfaces errors of the buffered tail, which close() would swallow.
    const bool complete = file.write(text) == text.size() && file.flush();
    file.close();
    return complete ? ReportFileResult::Written : ReportFileResult::WriteFailed;
}

}  // namespace zindle::viewer
