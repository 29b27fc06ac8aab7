/*
 * Reduces a program name to plain ASCII, adds the date to make a file name, and joins that to the
 * first candidate folder that passes the checks; nothing is created on disk.
 */
#include "SuggestedPath.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace zindle::viewer {

QString SuggestedFileName(const QString& program, const QDate& date) {
    QString name;
    for (const QChar c : program) {
        // isLetterOrNumber() also accepts letters beyond ASCII, hence the 0x80 bound: "my é/app"
        // becomes "my___app".
        const bool plain = (c.isLetterOrNumber() && c.unicode() < 0x80) || c == QLatin1Char('.') ||
                           c == QLatin1Char('-') || c == QLatin1Char('_');
        name += plain ? c : QLatin1Char('_');
    }
    // A name of dots alone would read as a folder.
    if (!name.isEmpty() && name.count(QLatin1Char('.')) == name.size())
        name.fill(QLatin1Char('_'));
    if (!name.isEmpty())
        name += QLatin1Char('-');
    // An invalid date formats as an empty string, which leaves "memory-report-.txt".
    return name + QStringLiteral("memory-report-") + date.toString(Qt::ISODate) +
           QStringLiteral(".txt");
}

QStringList SaveFolderCandidates() {
    return {QDir::currentPath(),
            QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation), QDir::homePath(),
            QDir::tempPath()};
}

QString SuggestedSavePath(const QString& program, const QDate& date,
                          const QStringList& candidates) {
    const QString name = SuggestedFileName(program, date);
    for (const QString& candidate : candidates) {
        // writableLocation() gives an empty string when it cannot determine the folder, so an
        // empty entry is passed over.
        if (candidate.isEmpty())
            continue;
        const QFileInfo folder(candidate);
        if (folder.isDir() && folder.isWritable())
            return QDir(folder.absoluteFilePath()).filePath(name);
    }
    return name;
}

}  // namespace zindle::viewer
