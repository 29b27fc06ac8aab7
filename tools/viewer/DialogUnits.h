// Dialog units: the font-relative coordinates the window layout is given in. A horizontal
// unit is a quarter of the dialog font's average character width, a vertical unit an eighth
// of its height, so the window scales with the font the way a dialog template does.
#pragma once

#include <QFont>
#include <QRect>
#include <QSize>

namespace zindle::viewer {

class DialogUnits {
  public:
    // Base units measured from `dialogFont`.
    explicit DialogUnits(const QFont& dialogFont);
    // Base units given directly (pixels per 4 horizontal and per 8 vertical units).
    DialogUnits(int baseWidth, int baseHeight) : baseWidth_(baseWidth), baseHeight_(baseHeight) {}

    int baseWidth() const { return baseWidth_; }
    int baseHeight() const { return baseHeight_; }

    int toPixelsX(int units) const;
    int toPixelsY(int units) const;
    QSize toPixels(int width, int height) const;
    QRect toPixels(int x, int y, int width, int height) const;

  private:
    int baseWidth_;
    int baseHeight_;
};

// The dialog font: the system's user-interface face at 8 points.
QFont DialogFont();

}  // namespace zindle::viewer
