// Paints the view tree with QPainter: the display list replayed at a pixel scale, at a loop time
// so animated values show as they are at that moment. Text uses one CJK font family loaded by
// file path, so pictures do not depend on the machine's font configuration.
#pragma once

#include <QFont>
#include <QImage>
#include <QPainter>
#include <memory>
#include <string>
#include <vector>

#include "platform/image/image.h"
#include "platform/ui/display_list.h"
#include "platform/ui/text_metrics.h"

namespace mvs::ui::qt {

// Where the regular and bold faces come from.
struct FontFiles {
  std::string regular = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
  std::string bold = "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc";
};

// Loads the faces into the application's font database (a QGuiApplication must exist) and
// installs the matching text measurer. Throws std::runtime_error naming a missing or unreadable
// file: silent missing-glyph boxes would pass for text. Later calls with the same files do
// nothing.
void loadFonts(const FontFiles& files = {});
// The family loadFonts found; empty before it ran.
const QString& fontFamily();

// Any requested family maps to the CJK family by weight; a size in points is that many pixels at
// scale 1.
QFont qtFont(const Font& font);

class QtTextMeasurer : public TextMeasurer {
 public:
  double lineWidth(const std::string& text, const Font& font) const override;
  double lineHeight(const Font& font) const override;
};

QImage toQImage(const platform::Image& image);
platform::Image fromQImage(const QImage& image, double scale = 1.0);

// Replays the list; the painter's transform maps points to device pixels.
void paint(QPainter& painter, const std::vector<DisplayItem>& items);

// A picture of size × scale pixels over `background`, the list's window origin at (0, 0).
QImage render(const std::vector<DisplayItem>& items, Size size, double scale, Color background = Color::white());
// One view (its own origin at the top left), or every window of a host with the focused
// field's keyboard.
QImage renderView(const View& view, Duration now, double scale, Color background = Color::white());
QImage renderHost(const UiHost& host, Duration now, double scale, Color background = Color::black());

}  // namespace mvs::ui::qt
