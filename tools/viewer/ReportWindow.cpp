#include "ReportWindow.h"

#include <QDir>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyleFactory>

#include "ReportFile.h"
#include "SuggestedPath.h"

namespace zindle::viewer {

namespace {

// A fixed-size window with a title bar, a system menu and a minimise box, but no maximise
// box and no sizing border.
constexpr Qt::WindowFlags kWindowFlags = Qt::Dialog | Qt::CustomizeWindowHint |
                                         Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                                         Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint;

// A text box sets a tab stop every eight average characters unless told otherwise.
constexpr int kTabStopCharacters = 8;

bool IsEnterKey(const QKeyEvent* event) {
    return event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
}

QFont ReportFont() {
    QFont font(QString::fromLatin1(kReportFace), kReportPoints);
    // Where the face is missing, the substitute must still be fixed-pitch.
    font.setStyleHint(QFont::TypeWriter);
    font.setFixedPitch(true);
    return font;
}

QString DisplayText(const QByteArray& text) {
    // The box breaks lines at "\n"; a "\r" left in would show as a stray glyph. One pass over
    // the whole text, so a report of many megabytes opens at once.
    QString shown = QString::fromLocal8Bit(text);
    shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    return shown;
}

// The style's scroll bars (Fusion's under a bare X server) draw the thumb lighter than its
// groove, so that a thumb filling most of the groove reads as a short one at the far end.
// The classic style draws the thumb as a raised button on a stippled groove, as the
// dialog's own platform does; its style object lives as long as the window.
void UseClassicScrollBars(QAbstractScrollArea* box) {
    QStyle* classic = QStyleFactory::create(QStringLiteral("Windows"));
    if (classic == nullptr)
        return;
    classic->setParent(box);
    for (QScrollBar* bar : {box->verticalScrollBar(), box->horizontalScrollBar()}) {
        bar->setStyle(classic);
        // The classic face colour, so the thumb stands out from the stippled groove.
        QPalette colours = bar->palette();
        colours.setColor(QPalette::Button, QColor(0xd4, 0xd0, 0xc8));
        bar->setPalette(colours);
    }
}

}  // namespace

QString WindowTitle(const ReportSource& source) {
    const QString caption = QString::fromLatin1(kWindowCaption);
    if (source.program.isEmpty())
        return caption;
    return QStringLiteral("%1 - %2 (process %3)")
        .arg(caption, source.program)
        .arg(source.processId);
}

ReportWindow::ReportWindow(QByteArray reportText, ReportSource source, QWidget* parent)
    : QDialog(parent, kWindowFlags),
      reportText_(std::move(reportText)),
      source_(std::move(source)),
      saveFolders_(SaveFolderCandidates()),
      units_(DialogFont()),
      // Created in tab order: Close, Save, the report box.
      closeButton_(new QPushButton(QString::fromLatin1(kCloseText), this)),
      saveButton_(new QPushButton(QString::fromLatin1(kSaveText), this)),
      reportBox_(new QPlainTextEdit(this)) {
    setWindowTitle(WindowTitle(source_));
    setFont(DialogFont());
    setFixedSize(units_.toPixels(kWindowSize.width, kWindowSize.height));
    setSizeGripEnabled(false);

    for (QPushButton* button : {closeButton_, saveButton_}) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    place(closeButton_, kCloseButton);
    place(saveButton_, kSaveButton);
    place(reportBox_, kReportBox);

    reportBox_->setFont(ReportFont());
    reportBox_->setReadOnly(true);
    reportBox_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    reportBox_->setLineWrapMode(QPlainTextEdit::NoWrap);
    reportBox_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    reportBox_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    UseClassicScrollBars(reportBox_);
    reportBox_->setTabChangesFocus(true);
    reportBox_->setTabStopDistance(kTabStopCharacters *
                                   QFontMetricsF(reportBox_->font()).averageCharWidth());
    reportBox_->setUndoRedoEnabled(false);
    reportBox_->setPlainText(DisplayText(reportText_));
    reportBox_->installEventFilter(this);

    setTabOrder(closeButton_, saveButton_);
    setTabOrder(saveButton_, reportBox_);

    connect(closeButton_, &QPushButton::clicked, this, &QDialog::reject);
    connect(saveButton_, &QPushButton::clicked, this, &ReportWindow::save);
    closeButton_->setFocus();
}

void ReportWindow::place(QWidget* control, const ControlLayout& layout) {
    control->setGeometry(units_.toPixels(layout.x, layout.y, layout.width, layout.height));
}

void ReportWindow::save() {
    const QString path =
        askSavePath_(this, SuggestedSavePath(source_.program, QDate::currentDate(), saveFolders_));
    if (path.isEmpty())
        return;
    const QString nativePath = QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
    switch (WriteReportFile(path, reportText_)) {
        case ReportFileResult::Written:
            return;
        case ReportFileResult::CannotCreate:
            showNotice_(this, QString::fromLatin1(kCannotCreateText).arg(nativePath));
            return;
        case ReportFileResult::WriteFailed:
            showNotice_(this, QString::fromLatin1(kWriteFailedText).arg(nativePath));
            return;
    }
}

void ReportWindow::accept() {
    reject();
}

void ReportWindow::keyPressEvent(QKeyEvent* event) {
    if (IsEnterKey(event)) {
        // Enter on a button presses it; anywhere else it closes the window.
        if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
            button->click();
        } else {
            reject();
        }
        return;
    }
    QDialog::keyPressEvent(event);
}

bool ReportWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == reportBox_ && event->type() == QEvent::KeyPress &&
        IsEnterKey(static_cast<QKeyEvent*>(event))) {
        reject();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

}  // namespace zindle::viewer
