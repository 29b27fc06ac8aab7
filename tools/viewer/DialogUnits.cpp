#include "DialogUnits.h"

#include <QFontDatabase>
#include <QFontMetrics>

namespace zindle::viewer {

namespace {

constexpr int kDialogFontPoints = 8;
constexpr int kHorizontalUnitsPerBase = 4;
constexpr int kVerticalUnitsPerBase = 8;

// The average width is taken over both alphabets and rounded half up, as dialog templates
// measure it; a plain average-character-width metric differs by a pixel on many faces.
constexpr char kAlphabets[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr int kAlphabetLetters = 26;
static_assert(sizeof(kAlphabets) - 1 == 2 * kAlphabetLetters);

// a * b / c rounded to the nearest integer, halves away from zero.
int ScaleRounded(int a, int b, int c) {
    const long long product = static_cast<long long>(a) * b;
    const long long half = c / 2;
    return static_cast<int>(product >= 0 ? (product + half) / c : (product - half) / c);
}

}  // namespace

DialogUnits::DialogUnits(const QFont& dialogFont) {
    const QFontMetrics metrics(dialogFont);
    const int alphabetWidth = metrics.horizontalAdvance(QLatin1String(kAlphabets));
    baseWidth_ = (alphabetWidth / kAlphabetLetters + 1) / 2;
    baseHeight_ = metrics.height();
}

int DialogUnits::toPixelsX(int units) const {
    return ScaleRounded(units, baseWidth_, kHorizontalUnitsPerBase);
}

int DialogUnits::toPixelsY(int units) const {
    return ScaleRounded(units, baseHeight_, kVerticalUnitsPerBase);
}

QSize DialogUnits::toPixels(int width, int height) const {
    return {toPixelsX(width), toPixelsY(height)};
}

QRect DialogUnits::toPixels(int x, int y, int width, int height) const {
    // Both corners are converted, so neighbouring controls share their edges exactly.
    const int left = toPixelsX(x);
    const int top = toPixelsY(y);
    return {left, top, toPixelsX(x + width) - left, toPixelsY(y + height) - top};
}

QFont DialogFont() {
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPointSize(kDialogFontPoints);
    font.setWeight(QFont::Normal);
    return font;
}

}  // namespace zindle::viewer
