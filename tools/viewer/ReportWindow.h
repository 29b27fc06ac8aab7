// The Memory Report window: the whole report in one read-only, scrolling box in a
// fixed-pitch face, a Save button that writes it to a file, and a Close button. Every way
// of closing it (Close, Escape, Enter in the box, the title bar's close box) rejects the
// dialog, so it never ends accepted.
#pragma once

#include <QByteArray>
#include <QDialog>
#include <QStringList>

#include "DialogUnits.h"
#include "SaveDialog.h"

class QPlainTextEdit;
class QPushButton;

namespace zindle::viewer {

// The layout in dialog units, and the texts of the window.
struct ControlLayout {
    int x;
    int y;
    int width;
    int height;
};
inline constexpr ControlLayout kWindowSize = {0, 0, 673, 375};
inline constexpr ControlLayout kCloseButton = {379, 355, 50, 14};
inline constexpr ControlLayout kSaveButton = {5, 355, 50, 14};
inline constexpr ControlLayout kReportBox = {5, 6, 661, 343};
static_assert(kReportBox.x + kReportBox.width <= kWindowSize.width);
static_assert(kReportBox.y + kReportBox.height < kSaveButton.y);
static_assert(kCloseButton.y + kCloseButton.height <= kWindowSize.height);

inline constexpr char kWindowCaption[] = "Memory Report";
inline constexpr char kCloseText[] = "Close";
inline constexpr char kSaveText[] = "Save";
inline constexpr char kReportFace[] = "Courier New";
inline constexpr int kReportPoints = 9;
inline constexpr char kCannotCreateText[] = "Unable to create file - %1";
inline constexpr char kWriteFailedText[] = "Unable to write file - %1";

// The program whose report is shown; unknown when the program is empty.
struct ReportSource {
    QString program;
    qint64 processId = 0;
};

// "Memory Report - NAME (process N)", or the caption alone for an unknown program.
QString WindowTitle(const ReportSource& source);

class ReportWindow : public QDialog {
    Q_OBJECT

  public:
    // `reportText`: the report as bytes with "\r\n" line ends; shown and saved unchanged.
    explicit ReportWindow(QByteArray reportText, ReportSource source = {},
                          QWidget* parent = nullptr);

    const QByteArray& reportText() const { return reportText_; }
    const DialogUnits& units() const { return units_; }
    QPushButton* closeButton() const { return closeButton_; }
    QPushButton* saveButton() const { return saveButton_; }
    QPlainTextEdit* reportBox() const { return reportBox_; }

    // Substitutes for the save dialog and the message box.
    void setSavePathQuestionForTesting(SavePathQuestion question) {
        askSavePath_ = std::move(question);
    }
    void setNoticeForTesting(Notice notice) { showNotice_ = std::move(notice); }
    void setSaveFoldersForTesting(QStringList folders) { saveFolders_ = std::move(folders); }

    // Asks for a path and writes the report there; what the Save button does.
    void save();

    // Enter anywhere is a request to close, like Escape; the dialog is never accepted.
    void accept() override;

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void place(QWidget* control, const ControlLayout& layout);

    QByteArray reportText_;
    ReportSource source_;
    QStringList saveFolders_;
    DialogUnits units_;
    QPushButton* closeButton_;
    QPushButton* saveButton_;
    QPlainTextEdit* reportBox_;
    SavePathQuestion askSavePath_ = AskSavePath;
    Notice showNotice_ = ShowNotice;
};

}  // namespace zindle::viewer
