// The two questions the report window puts to the user while saving: where to save (the
// save dialog) and the notice that saving failed. Each is a plain function so the window
// can be given a substitute that answers without a user.
#pragma once

#include <QString>
#include <functional>

class QFileDialog;
class QWidget;

namespace zindle::viewer {

// Asks for the path to save to, offering `suggested`; an empty string when the user cancelled.
using SavePathQuestion = std::function<QString(QWidget* parent, const QString& suggested)>;
// Tells the user `text` and returns once it is acknowledged.
using Notice = std::function<void(QWidget* parent, const QString& text)>;

inline constexpr char kSaveDialogTitle[] = "Save Memory Report";
inline constexpr char kSaveFilterLabel[] = "*.txt";
inline constexpr char kDefaultSuffix[] = "txt";
// The caption a message box gets when its owner gives none.
inline constexpr char kNoticeCaption[] = "Error";

// Sets up `dialog` as the report's save dialog: title, the one file type (labelled "*.txt"
// but listing every file), the default suffix and the question before replacing a file.
void ConfigureSaveDialog(QFileDialog& dialog);

// The save dialog itself, run modally over `parent`, opened in the folder of `suggested`
// with its file name filled in.
QString AskSavePath(QWidget* parent, const QString& suggested);

// A message box with the text and an OK button.
void ShowNotice(QWidget* parent, const QString& text);

}  // namespace zindle::viewer
