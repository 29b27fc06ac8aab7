// The report window driven as a user would on the offscreen platform: what it shows, how it
// saves, and how it closes.
#include <QFileDialog>
#include <QFontInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>

#include "DialogUnits.h"
#include "ModalAnswer.h"
#include "ReportWindow.h"
#include "SaveDialog.h"
#include "SuggestedPath.h"

using zindle::viewer::DialogUnits;
using zindle::viewer::ReportSource;
using zindle::viewer::ReportWindow;
using zindle::viewer::testing::ModalAnswer;

namespace {

// A report as the library composes it: CR LF line ends, the survey first, an empty line,
// a byte outside ASCII, and no line end after the last line.
const QByteArray kReport =
    "Total Memory Quota: 131072 MB\r\n"
    "Free Memory: 1024 MB\r\n"
    "\r\n"
    "Allocation Method: Custom\r\n"
    "Context \xe9 Objects    12    3\r\n"
    "Total  15";

// Opened without the Text flag, so CR LF pairs arrive unchanged. A missing file gives a marker
// text, which can't be mistaken for an empty file.
QByteArray ReadFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "<unreadable>";
    return file.readAll();
}

// QVERIFY and QCOMPARE return from this helper only: the failure is recorded, but the calling test
// goes on. The same holds for checks inside the lambdas below.
void WriteFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Types `name` into the file dialog and confirms it, as from the keyboard.
void ChooseInFileDialog(QWidget* modal, const QString& name) {
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    QVERIFY(dialog != nullptr);
    // This is the object name of the line edit inside Qt's own file dialog; a native platform
    // dialog has no such child, and the check below would fail.
    auto* nameBox = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    QVERIFY(nameBox != nullptr);
    nameBox->setText(name);
    // Confirming an existing file opens a question in a nested loop, so this call may return only
    // after that question is answered.
    QTest::keyClick(nameBox, Qt::Key_Return);
}

QStringList FilesIn(const QString& folder) {
    return QDir(folder).entryList(QDir::Files | QDir::NoDotAndDotDot);
}

}  // namespace

// Qt Test runs the private slots in the order declared. A slot ending in _data fills the table for
// the slot of the same name, which then runs once per row.
class ReportWindowTest : public QObject {
    Q_OBJECT

  private slots:
    void showsTheTextAndSavesItByteForByte();
    void saveDialogAddsTheSuffixAndAsksBeforeReplacing();
    void cancellingTheSaveDialogWritesNothing();
    void saveFailuresAreToldWithTheFullPath_data();
    void saveFailuresAreToldWithTheFullPath();
    void everyWayOfClosingRejects_data();
    void everyWayOfClosingRejects();
    void enterOnSavePressesSaveAndKeepsTheWindowOpen();
    void windowMatchesTheLayout();
    void dialogUnitsRoundLikeDialogTemplates_data();
    void dialogUnitsRoundLikeDialogTemplates();
    void titleNamesTheProgramAndItsProcess();
    void scrollBarThumbFollowsTheTextShown();
    void saveSuggestsANameInAWritableFolder();
    void suggestedFileNames_data();
    void suggestedFileNames();
};

void ReportWindowTest::showsTheTextAndSavesItByteForByte() {
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("report.txt"));
    ReportWindow window(kReport);
    // Answers the path question directly, so no file dialog opens in this test.
    window.setSavePathQuestionForTesting([&](QWidget*, const QString&) { return path; });
    window.show();

    const QString shown = window.reportBox()->toPlainText();
    QVERIFY(shown.startsWith(QStringLiteral("Total Memory Quota: 131072 MB\n")));
    QVERIFY(!shown.contains(QLatin1Char('\r')));
    // The report holds five CR LF pairs, so the box must show exactly five line breaks, with none
    // added after the last line.
    QCOMPARE(shown.count(QLatin1Char('\n')), kReport.count("\r\n"));

    QTest::mouseClick(window.saveButton(), Qt::LeftButton);
    // Covers what a detour through the displayed text could lose: the CR characters, the byte 0xE9
    // and the missing final line end.
    QCOMPARE(ReadFile(path), kReport);
    QVERIFY(window.isVisible());
}

void ReportWindowTest::saveDialogAddsTheSuffixAndAsksBeforeReplacing() {
    QTemporaryDir folder;
    const QString typed = folder.filePath(QStringLiteral("memory"));
    const QString saved = typed + QStringLiteral(".txt");
    // A longer file of another content must be replaced whole, not overwritten in part.
    WriteFile(saved, QByteArray(4 * kReport.size(), 'x'));

    ReportWindow window(kReport);
    window.show();
    // The first round replaces the longer file of x's, the second the report saved by the first.
    // Both must ask.
    for (int round = 0; round < 2; ++round) {
        QString title;
        QStringList filters;
        QString suffix;
        QString question;
        std::unique_ptr<ModalAnswer> confirm;
        ModalAnswer answer(&window, [&](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            QVERIFY(dialog != nullptr);
            title = dialog->windowTitle();
            filters = dialog->nameFilters();
            suffix = dialog->defaultSuffix();
            // Armed before the name is confirmed, because the question runs inside that very key
            // press. The file dialog is passed as the one to ignore, since it is still the active
            // modal widget until the message box appears.
            confirm = std::make_unique<ModalAnswer>(dialog, [&](QWidget* box) {
                auto* message = qobject_cast<QMessageBox*>(box);
                QVERIFY(message != nullptr);
                question = message->text();
                message->button(QMessageBox::Yes)->click();
            });
            ChooseInFileDialog(dialog, typed);
        });
        // Blocks until the file dialog is closed, so the answers have run and the captured strings
        // are filled when it returns.
        window.save();

        QVERIFY(answer.answered());
        QCOMPARE(title, QStringLiteral("Save Memory Report"));
        QCOMPARE(filters, QStringList{QStringLiteral("*.txt (*)")});
        QCOMPARE(suffix, QStringLiteral("txt"));
        QVERIFY2(confirm && confirm->answered(), "no question before replacing the file");
        // Only "memory" was typed, so a question naming memory.txt shows that the suffix is added
        // before the check for an existing file.
        QVERIFY(question.contains(QStringLiteral("memory.txt")));
        QCOMPARE(ReadFile(saved), kReport);
        // Also rules out a second file without the suffix, or a temporary one left beside the
        // result.
        QCOMPARE(FilesIn(folder.path()), QStringList{QStringLiteral("memory.txt")});
    }
}

void ReportWindowTest::cancellingTheSaveDialogWritesNothing() {
    QTemporaryDir folder;
    ReportWindow window(kReport);
    window.show();
    ModalAnswer answer(&window, [&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        QVERIFY(dialog != nullptr);
        // A name is entered before cancelling, so a save that ignored the rejection would have a
        // path to write to and leave a file behind.
        dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))
            ->setText(folder.filePath(QStringLiteral("never")));
        dialog->reject();
    });
    window.save();
    QVERIFY(answer.answered());
    QVERIFY(FilesIn(folder.path()).isEmpty());
    QVERIFY(window.isVisible());
}

void ReportWindowTest::saveFailuresAreToldWithTheFullPath_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("message");
    // A folder that does not exist, so nothing can be created in it, whoever runs the test.
    const QString missing = QDir::tempPath() + QStringLiteral("/zindle-no-such-folder/r.txt");
    QTest::newRow("cannot create")
        << missing << QStringLiteral("Unable to create file - ") + missing;
    // Created, but every write fails (no space left).
    QTest::newRow("write fails") << QStringLiteral("/dev/full")
                                 << QStringLiteral("Unable to write file - /dev/full");
}

void ReportWindowTest::saveFailuresAreToldWithTheFullPath() {
    QFETCH(QString, path);
    QFETCH(QString, message);
    ReportWindow window(kReport);
    window.setSavePathQuestionForTesting([&](QWidget*, const QString&) { return path; });
    window.show();

    // The values are copied out of the message box and compared after save() returns, because the
    // box no longer has to exist by then and a failed comparison there ends the test itself.
    QString caption;
    QString text;
    QMessageBox::StandardButtons buttons;
    ModalAnswer answer(&window, [&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        QVERIFY(box != nullptr);
        caption = box->windowTitle();
        text = box->text();
        buttons = box->standardButtons();
        // Ends the message box's modal loop; without it save() would not return.
        box->button(QMessageBox::Ok)->click();
    });
    window.save();

    QVERIFY(answer.answered());
    QCOMPARE(text, message);
    QCOMPARE(caption, QStringLiteral("Error"));
    QCOMPARE(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QVERIFY(window.isVisible());
    // The failed save must not have created the missing folder on its way.
    QVERIFY(!QFile::exists(QDir::tempPath() + QStringLiteral("/zindle-no-such-folder")));
}

using CloseAction = std::function<void(ReportWindow&)>;
// Lets a std::function be stored in a QVariant, which the test table uses for its columns and
// QFETCH reads back.
Q_DECLARE_METATYPE(CloseAction)

void ReportWindowTest::everyWayOfClosingRejects_data() {
    QTest::addColumn<CloseAction>("close");
    QTest::newRow("Close button") << CloseAction(
        [](ReportWindow& window) { QTest::mouseClick(window.closeButton(), Qt::LeftButton); });
    QTest::newRow("Enter on Close") << CloseAction(
        [](ReportWindow& window) { QTest::keyClick(window.closeButton(), Qt::Key_Return); });
    QTest::newRow("Escape") << CloseAction(
        [](ReportWindow& window) { QTest::keyClick(window.closeButton(), Qt::Key_Escape); });
    // With the focus in the text box the key goes there first, so this row and the next two check
    // that the box does not swallow it.
    QTest::newRow("Escape in the box") << CloseAction([](ReportWindow& window) {
        window.reportBox()->setFocus();
        QTest::keyClick(window.reportBox(), Qt::Key_Escape);
    });
    QTest::newRow("Enter in the box") << CloseAction([](ReportWindow& window) {
        window.reportBox()->setFocus();
        QTest::keyClick(window.reportBox(), Qt::Key_Return);
    });
    // The keypad key has a code of its own, Key_Enter, where the main one sends Key_Return, so
    // handling one does not cover the other.
    QTest::newRow("keypad Enter in the box") << CloseAction([](ReportWindow& window) {
        window.reportBox()->setFocus();
        QTest::keyClick(window.reportBox(), Qt::Key_Enter, Qt::KeypadModifier);
    });
    QTest::newRow("title bar close box")
        << CloseAction([](ReportWindow& window) { QVERIFY(window.close()); });
    // Even an explicit accept() must finish as Rejected; the checks on the signals below make no
    // exception for it.
    QTest::newRow("accept") << CloseAction([](ReportWindow& window) { window.accept(); });
}

void ReportWindowTest::everyWayOfClosingRejects() {
    QFETCH(CloseAction, close);
    ReportWindow window(kReport);
    // Both spies are attached before the window opens, so no signal is missed.
    QSignalSpy finished(&window, &QDialog::finished);
    QSignalSpy accepted(&window, &QDialog::accepted);
    // open() returns at once, unlike exec(), so the test itself can go on to close the window.
    window.open();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    close(window);

    QVERIFY(!window.isVisible());
    // Exactly one signal: a closing path that ran through both reject() and the close event could
    // otherwise finish twice. The first argument of that signal is the result code.
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.front().front().toInt(), int(QDialog::Rejected));
    QCOMPARE(accepted.count(), 0);
}

void ReportWindowTest::enterOnSavePressesSaveAndKeepsTheWindowOpen() {
    ReportWindow window(kReport);
    int asked = 0;
    // Counts the questions and returns an empty path, so the save ends without a file and the
    // count alone shows that the button was pressed.
    window.setSavePathQuestionForTesting([&](QWidget*, const QString&) {
        ++asked;
        return QString();
    });
    window.show();
    window.saveButton()->setFocus();
    QTest::keyClick(window.saveButton(), Qt::Key_Return);
    QCOMPARE(asked, 1);
    QVERIFY(window.isVisible());
}

void ReportWindowTest::windowMatchesTheLayout() {
    ReportWindow window(kReport);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const DialogUnits& units = window.units();
    // Measured afresh from the dialog font, to show that the window derives its base units from
    // that font and not from fixed numbers.
    const DialogUnits measured(zindle::viewer::DialogFont());
    QCOMPARE(units.baseWidth(), measured.baseWidth());
    QCOMPARE(units.baseHeight(), measured.baseHeight());
    QVERIFY(units.baseWidth() > 0 && units.baseHeight() > 0);

    QCOMPARE(window.windowTitle(), QStringLiteral("Memory Report"));
    // Sizes are compared through the window's own units, since the pixels depend on the font found
    // on the machine. With a 6 x 13 base this would be 1010 x 609.
    const QSize size = units.toPixels(673, 375);
    QCOMPARE(window.size(), size);
    // Minimum and maximum both equal to the size make the window impossible to resize.
    QCOMPARE(window.minimumSize(), size);
    QCOMPARE(window.maximumSize(), size);
    const Qt::WindowFlags flags = window.windowFlags();
    QVERIFY(flags.testFlag(Qt::WindowTitleHint));
    QVERIFY(flags.testFlag(Qt::WindowSystemMenuHint));
    QVERIFY(flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
    QCOMPARE(window.font().pointSize(), 8);

    QCOMPARE(window.closeButton()->text(), QStringLiteral("Close"));
    QCOMPARE(window.saveButton()->text(), QStringLiteral("Save"));
    QCOMPARE(window.closeButton()->geometry(), units.toPixels(379, 355, 50, 14));
    QCOMPARE(window.saveButton()->geometry(), units.toPixels(5, 355, 50, 14));
    QCOMPARE(window.reportBox()->geometry(), units.toPixels(5, 6, 661, 343));
    // Without a default or auto-default button, QDialog has nothing to press on Enter, so what
    // Enter does depends on where the focus is.
    for (QPushButton* button : {window.closeButton(), window.saveButton()}) {
        QVERIFY(!button->isDefault());
        QVERIFY(!button->autoDefault());
    }

    // Focus starts on Close; Tab walks Close, Save, the report box and back.
    QCOMPARE(QApplication::focusWidget(), window.closeButton());
    // Each Tab is sent to the widget that has the focus at that moment, so the loop follows the
    // chain; the third Tab must land on Close again.
    const QList<QWidget*> order = {window.saveButton(), window.reportBox(), window.closeButton()};
    for (QWidget* next : order) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), next);
    }

    QPlainTextEdit* box = window.reportBox();
    QVERIFY(box->isReadOnly());
    QCOMPARE(box->lineWrapMode(), QPlainTextEdit::NoWrap);
    QCOMPARE(box->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QCOMPARE(box->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QCOMPARE(box->font().family(), QStringLiteral("Courier New"));
    QCOMPARE(box->font().pointSize(), 9);
    // family() only repeats the name asked for, while QFontInfo describes the font really used. A
    // machine without Courier New passes as long as the substitute is fixed pitch.
    QVERIFY(QFontInfo(box->font()).fixedPitch());
    // Read-only still lets the user select and copy.
    QVERIFY(box->textInteractionFlags().testFlag(Qt::TextSelectableByKeyboard));
    QTest::keyClicks(box, QStringLiteral("typed"));
    // reportText() must still give the original bytes, CR LF included, after the typing.
    QCOMPARE(window.reportText(), kReport);
    QVERIFY(!box->toPlainText().contains(QStringLiteral("typed")));
}

void ReportWindowTest::dialogUnitsRoundLikeDialogTemplates_data() {
    QTest::addColumn<int>("baseWidth");
    QTest::addColumn<int>("baseHeight");
    QTest::addColumn<QRect>("units");
    QTest::addColumn<QRect>("pixels");
    // 6 x 13 is the common base of an 8-point dialog font at 96 dots per inch.
    QTest::newRow("window") << 6 << 13 << QRect(0, 0, 673, 375) << QRect(0, 0, 1010, 609);
    // The edges are rounded, not the width. At 6 pixels per 4 units, left 5 is 7.5, rounded to 8,
    // and right 666 is 999, so the width is 991; rounding 661 units (991.5) directly would give
    // 992.
    QTest::newRow("report box") << 6 << 13 << QRect(5, 6, 661, 343) << QRect(8, 10, 991, 557);
    QTest::newRow("Close") << 6 << 13 << QRect(379, 355, 50, 14) << QRect(569, 577, 75, 23);
    // Shows the same rule on another base: 5 * 7 / 4 = 8.75 becomes 9 and 55 * 7 / 4 = 96.25
    // becomes 96, so the width is 87, though 50 units alone are 87.5.
    QTest::newRow("Save") << 7 << 15 << QRect(5, 355, 50, 14) << QRect(9, 666, 87, 26);
}

void ReportWindowTest::dialogUnitsRoundLikeDialogTemplates() {
    QFETCH(int, baseWidth);
    QFETCH(int, baseHeight);
    QFETCH(QRect, units);
    QFETCH(QRect, pixels);
    const DialogUnits converter(baseWidth, baseHeight);
    QCOMPARE(converter.toPixels(units.x(), units.y(), units.width(), units.height()), pixels);
}

void ReportWindowTest::titleNamesTheProgramAndItsProcess() {
    ReportWindow window(kReport, ReportSource{QStringLiteral("layout-demo"), 4242});
    QCOMPARE(window.windowTitle(), QStringLiteral("Memory Report - layout-demo (process 4242)"));
    // Without a source the title carries no program or process at all.
    QCOMPARE(ReportWindow(kReport).windowTitle(), QStringLiteral("Memory Report"));
}

namespace {

// The mean grey of `area` in `image`.
double MeanGrey(const QImage& image, const QRect& area) {
    double sum = 0;
    int count = 0;
    // QRect's bottom() and right() are the last row and column inside the area, hence the
    // inclusive bounds. An area without pixels gives -1, which no real grey value can be.
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            sum += qGray(image.pixel(x, y));
            ++count;
        }
    }
    return count != 0 ? sum / count : -1;
}

// Asks the style where it places a part of the scroll bar. The option is filled by hand from the
// bar's public getters, because QScrollBar's own initStyleOption() is protected.
QRect SubControl(QScrollBar* bar, QStyle::SubControl part) {
    QStyleOptionSlider option;
    option.initFrom(bar);
    option.orientation = bar->orientation();
    option.minimum = bar->minimum();
    option.maximum = bar->maximum();
    option.sliderPosition = bar->sliderPosition();
    option.sliderValue = bar->value();
    option.singleStep = bar->singleStep();
    option.pageStep = bar->pageStep();
    option.upsideDown = bar->invertedAppearance();
    // initFrom() knows nothing of the orientation, so the horizontal state flag has to be added
    // here.
    if (bar->orientation() == Qt::Horizontal)
        option.state |= QStyle::State_Horizontal;
    return bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, part, bar);
}

}  // namespace

// A report a little longer than the box, as most are: the top is shown, the thumb sits at the
// top of its groove and is drawn so that it reads as the thumb (darker than the groove);
// scrolled to the end, both follow.
void ReportWindowTest::scrollBarThumbFollowsTheTextShown() {
    QByteArray text;
    for (int line = 1; line <= 60; ++line)
        text += "Line " + QByteArray::number(line) + "\r\n";
    ReportWindow window(text);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QPlainTextEdit* box = window.reportBox();
    QScrollBar* bar = box->verticalScrollBar();
    // Sixty lines must overflow the box; otherwise there would be no scrolling to test.
    QVERIFY(bar->maximum() > 0);

    // Looks up the text block near the top left corner of the viewport. Wrapping is off, so one
    // block is one line of the report.
    const auto firstShownLine = [&] { return box->cursorForPosition(QPoint(2, 2)).block().text(); };
    QCOMPARE(firstShownLine(), QStringLiteral("Line 1"));
    QCOMPARE(bar->value(), 0);
    const QRect groove = SubControl(bar, QStyle::SC_ScrollBarGroove);
    QRect thumb = SubControl(bar, QStyle::SC_ScrollBarSlider);
    QCOMPARE(thumb.top(), groove.top());
    QVERIFY(thumb.bottom() < groove.bottom());

    const QImage drawn = bar->grab().toImage();
    // Starts one row clear of the thumb and ends one row short of the groove's end. With the thumb
    // ending at 450 and the groove at 500, it covers rows 452 to 499.
    const QRect rest(groove.left(), thumb.bottom() + 2, groove.width(),
                     groove.bottom() - thumb.bottom() - 2);
    QVERIFY2(rest.height() > 2, "the groove shows too little beside the thumb to compare");
    // Two pixels are trimmed from each side, so the thumb's border does not count towards its
    // shade.
    const double thumbGrey = MeanGrey(drawn, thumb.adjusted(2, 2, -2, -2));
    const double grooveGrey = MeanGrey(drawn, rest);
    // Grey runs from 0 for black to 255 for white, so the thumb must be darker by more than 2
    // levels, not merely differ by rounding.
    QVERIFY2(thumbGrey < grooveGrey - 2,
             qPrintable(QStringLiteral("thumb %1, groove %2").arg(thumbGrey).arg(grooveGrey)));

    bar->setValue(bar->maximum());
    // Keeps processing events until the condition holds or the time limit passes, so the view may
    // catch up with the new value.
    QTRY_VERIFY(firstShownLine() != QStringLiteral("Line 1"));
    thumb = SubControl(bar, QStyle::SC_ScrollBarSlider);
    QCOMPARE(thumb.bottom(), groove.bottom());
    const QTextBlock last =
        box->cursorForPosition(QPoint(2, box->viewport()->height() - 4)).block();
    QVERIFY2(last.text() == QStringLiteral("Line 60") || last.text().isEmpty(),
             qPrintable(last.text()));
}

void ReportWindowTest::saveSuggestsANameInAWritableFolder() {
    QTemporaryDir folder;
    const QString expected = QDir(folder.path())
                                 .filePath(QStringLiteral("layout-demo-memory-report-%1.txt")
                                               .arg(QDate::currentDate().toString(Qt::ISODate)));
    ReportWindow window(kReport, ReportSource{QStringLiteral("layout-demo"), 4242});
    // A folder that does not exist is passed over for the next.
    window.setSaveFoldersForTesting(
        {QDir::tempPath() + QStringLiteral("/zindle-no-such-folder"), folder.path()});
    QString suggested;
    // Records the suggestion and returns an empty path, so this first save leaves no file. The
    // real dialog further down then finds the name free and asks no question about replacing,
    // which its single answer could not handle.
    window.setSavePathQuestionForTesting([&](QWidget*, const QString& offered) {
        suggested = offered;
        return QString();
    });
    window.save();
    QCOMPARE(suggested, expected);

    // The real dialog opens in that folder with the name filled in; Enter saves it there.
    window.setSavePathQuestionForTesting(zindle::viewer::AskSavePath);
    window.show();
    QString shownFolder;
    QString shownName;
    ModalAnswer answer(&window, [&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        QVERIFY(dialog != nullptr);
        shownFolder = dialog->directory().absolutePath();
        auto* nameBox = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        QVERIFY(nameBox != nullptr);
        shownName = nameBox->text();
        QTest::keyClick(nameBox, Qt::Key_Return);
    });
    window.save();
    QVERIFY(answer.answered());
    // Both sides are made absolute by QDir, so they compare in the same form.
    QCOMPARE(shownFolder, QDir(folder.path()).absolutePath());
    QCOMPARE(shownName, QFileInfo(expected).fileName());
    QCOMPARE(ReadFile(expected), kReport);
}

void ReportWindowTest::suggestedFileNames_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("name");
    QTest::newRow("plain") << QStringLiteral("zindle-demo")
                           << QStringLiteral("zindle-demo-memory-report-2026-01-05.txt");
    // Without a program name its hyphen goes too, so the result does not start with one.
    QTest::newRow("unknown") << QString() << QStringLiteral("memory-report-2026-01-05.txt");
    QTest::newRow("blanks and slashes")
        << QStringLiteral("my prog/v2")
        << QStringLiteral("my_prog_v2-memory-report-2026-01-05.txt");
    // The accented letter is one character and becomes one underscore, although it takes two bytes
    // in UTF-8.
    QTest::newRow("beyond ASCII") << QStringLiteral("caf\u00e9")
                                  << QStringLiteral("caf_-memory-report-2026-01-05.txt");
    // Dots are replaced one by one, so the name can't begin with the parent folder's "..".
    QTest::newRow("dots alone") << QStringLiteral("..")
                                << QStringLiteral("__-memory-report-2026-01-05.txt");
}

void ReportWindowTest::suggestedFileNames() {
    QFETCH(QString, program);
    QFETCH(QString, name);
    // A fixed date keeps the expected names independent of the day the test runs.
    QCOMPARE(zindle::viewer::SuggestedFileName(program, QDate(2026, 1, 5)), name);
}

// Supplies main() with a QApplication, which the widgets need. The moc output is included after it
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(ReportWindowTest)
#include "ReportWindowTest.moc"
