#include "SaveDialog.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

namespace zindle::viewer {

void ConfigureSaveDialog(QFileDialog& dialog) {
    dialog.setWindowTitle(QString::fromLatin1(kSaveDialogTitle));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // Qt's own dialog behaves the same on every desktop and under a bare X server, and it
    // can be driven from the keyboard alone.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setOption(QFileDialog::DontConfirmOverwrite, false);
    // The type list shows only the label; "*" lists every file, extension or not.
    dialog.setOption(QFileDialog::HideNameFilterDetails, true);
    dialog.setNameFilter(QStringLiteral("%1 (*)").arg(QString::fromLatin1(kSaveFilterLabel)));
    dialog.setDefaultSuffix(QString::fromLatin1(kDefaultSuffix));
}

QString AskSavePath(QWidget* parent, const QString& suggested) {
    QFileDialog dialog(parent);
    ConfigureSaveDialog(dialog);
    if (!suggested.isEmpty()) {
        const QFileInfo file(suggested);
        dialog.setDirectory(file.absolutePath());
        dialog.selectFile(file.fileName());
    }
    if (dialog.exec() != QDialog::Accepted)
        return {};
    const QStringList chosen = dialog.selectedFiles();
    return chosen.isEmpty() ? QString() : chosen.front();
}

void ShowNotice(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::NoIcon, QString::fromLatin1(kNoticeCaption), text, QMessageBox::Ok,
                    parent);
    box.exec();
}

}  // namespace zindle::viewer
