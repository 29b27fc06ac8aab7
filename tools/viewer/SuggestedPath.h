// Where the Save dialog starts: a file named after the program and the day, in the first
// folder of a list that exists and that the user may write (the folder the program ran in,
// then Documents, the home folder and the temporary folder).
#pragma once

#include <QDate>
#include <QString>
#include <QStringList>

namespace zindle::viewer {

// "<program>-memory-report-2026-12-26.txt", or "memory-report-2026-12-26.txt" without a
// program; characters other than letters, digits, '.', '-' and '_' become '_'.
QString SuggestedFileName(const QString& program, const QDate& date);

// The folders tried, in order.
QStringList SaveFolderCandidates();

// The suggested file in the first candidate that is a writable folder; the bare file name
// (the dialog's own folder) when none is.
QString SuggestedSavePath(const QString& program, const QDate& date, const QStringList& candidates);

}  // namespace zindle::viewer
