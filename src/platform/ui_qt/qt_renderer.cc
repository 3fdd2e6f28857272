/*
 * Draws views and whole screens into QImages with QPainter. A view tree becomes a display list,
 * web pages are slipped into it as pictures, and paint carries out the list in order, so later
 * items cover earlier ones. Text is measured and drawn with the same cached fonts, which keeps
 * layout and picture in step. loadFonts has to come first: it registers the font files, stores the
 * family that qtFont asks for and installs the measurer.
 */
#include "platform/ui_qt/qt_renderer.h"

#include <QFile>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPainterPath>
#include <QStaticText>
#include <QTextDocument>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <unordered_map>

#include "platform/ui/controls.h"
#include "platform/ui/ui_host.h"
#include "platform/ui_qt/keyboard.h"

namespace mvs::ui::qt {

namespace {

struct Loaded {
  FontFiles files;
  QString family;
  bool done = false;
};
Loaded& loaded() {
  static Loaded l;
  return l;
}

// Registers one font file with Qt and returns a family name from it. It throws when the file is
// missing, unreadable or names no family, which leaves the state kept by loadFonts as it was.
QString loadOne(const std::string& path) {
  QString p = QString::fromStdString(path);
  if (!QFile::exists(p)) throw std::runtime_error("font file missing: " + path);
  int id = QFontDatabase::addApplicationFont(p);
  if (id < 0) throw std::runtime_error("font file unreadable: " + path);
  auto families = QFontDatabase::applicationFontFamilies(id);
  if (families.isEmpty()) throw std::runtime_error("font file has no family: " + path);
  // A collection lists its Simplified Chinese face among others; prefer it.
  for (const auto& f : families) {
    if (f.contains("SC")) return f;
  }
  return families.front();
}

// Qt's point sizes follow the device's dots per inch; a view point is one logical pixel, so the
// measurer and painter both use a 72-dpi image as their reference device.
const QImage& referenceDevice() {
  static QImage img = [] {
    QImage i(1, 1, QImage::Format_ARGB32_Premultiplied);
    i.setDotsPerMeterX(2835);  // 72 dpi
    i.setDotsPerMeterY(2835);
    return i;
  }();
  return img;
}

// The item's alpha multiplies the colour's own, so 0.5 on 0.5 draws at 0.25. The clamp keeps the
// product in the 0 to 1 range that QColor takes.
QColor qc(const Color& c, double alpha = 1.0) {
  return QColor::fromRgbF(static_cast<float>(c.r), static_cast<float>(c.g), static_cast<float>(c.b),
                          static_cast<float>(std::clamp(c.a * alpha, 0.0, 1.0)));
}

// The fields go in QTransform's order m11, m12, m21, m22, dx, dy, so x becomes a * x + c * y + tx.
QTransform qt(const Affine& t) { return QTransform(t.a, t.b, t.c, t.d, t.tx, t.ty); }
QRectF qr(const Rect& r) { return {r.x, r.y, r.width, r.height}; }

QPen pen(const Stroke& s, double alpha) {
  QPen p(qc(s.color, alpha));
  p.setWidthF(s.width);
  // Flat caps keep a dash at its given length; Qt's default square cap would lengthen it by half
  // the width at both ends.
  p.setCapStyle(Qt::FlatCap);
  if (!s.dash.empty() && s.width > 0) {
    // Qt counts dashes in pen widths.
    QList<qreal> d;
    // A 6-point dash with a 2-point pen becomes 3. Qt wants an even number of entries, so a single
    // 3 is doubled to 3, 3: dash and gap alike.
    for (double v : s.dash) d.push_back(v / s.width);
    if (d.size() % 2) d.push_back(d.back());
    p.setDashPattern(d);
  }
  return p;
}

void fillAndStroke(QPainter& p, const QPainterPath& path, const DrawOp& op, double alpha) {
  if (op.fill) p.fillPath(path, qc(*op.fill, alpha));
  // Stroked after the fill so that the line lies on top. Zero width is skipped because Qt would
  // draw it as a hairline one pixel wide.
  if (op.stroke && op.stroke->width > 0) p.strokePath(path, pen(*op.stroke, alpha));
}

// Fonts and their metrics per size and weight: building them per text is most of a frame.
struct FontEntry {
  QFont font;
  QFontMetricsF metrics;
};
// Built on the first use of a size and weight. The reference stays good as the cache grows, since
// a std::map does not move its entries.
const FontEntry& fontEntry(const Font& font) {
  static std::map<std::pair<double, bool>, FontEntry> cache;
  auto key = std::make_pair(font.size, font.bold);
  auto it = cache.find(key);
  if (it == cache.end()) {
    QFont f = qtFont(font);
    it = cache.emplace(key, FontEntry{f, QFontMetricsF(f, &referenceDevice())}).first;
  }
  return it->second;
}

// Breaks lines only at newlines and does not wrap. Centred text wider than its rectangle sticks
// out equally on both sides: 120 points in 100 start 10 points to the left.
void drawText(QPainter& p, const DrawOp& op, double alpha) {
  const auto& [f, fm] = fontEntry(op.font);
  double lh = textMeasurer().lineHeight(op.font);
  p.setFont(f);
  p.setPen(qc(op.textColor, alpha));
  QString all = QString::fromStdString(op.text);
  auto lines = all.split('\n');
  for (qsizetype i = 0; i < lines.size(); ++i) {
    double w = fm.horizontalAdvance(lines[i]);
    double x = op.rect.x;
    if (op.alignment == TextAlignment::Center) x += (op.rect.width - w) / 2;
    if (op.alignment == TextAlignment::Right) x += op.rect.width - w;
    double top = op.rect.y + lh * static_cast<double>(i);
    // drawText places the baseline, not the top. The glyphs are centred in the line height: with a
    // height of 20, ascent 12 and descent 4, the baseline is 2 + 12 = 14 below the top.
    double baseline = top + (lh - fm.ascent() - fm.descent()) / 2 + fm.ascent();
    p.drawText(QPointF(x, baseline), lines[i]);
  }
}


// A page as a picture at twice its size: QTextDocument shows enough HTML for an agreement text
// and ignores the style rules it cannot apply.
std::shared_ptr<const platform::Image> pagePicture(const WebView& web) {
  Rect b = web.bounds();
  if (b.empty()) return nullptr;
  // Rounded up so that a part of a pixel at the edge is kept: a width of 100.3 gives 201 pixels.
  QImage img(static_cast<int>(std::ceil(b.width * 2)), static_cast<int>(std::ceil(b.height * 2)),
             QImage::Format_ARGB32_Premultiplied);
  // The image stays at 72 dpi although it has twice the pixels: the text is laid out in view
  // points, and the painter's scale of 2 does the enlarging.
  img.setDotsPerMeterX(2835);
  img.setDotsPerMeterY(2835);
  img.fill(Qt::transparent);
  QTextDocument doc;
  doc.setDefaultFont(qtFont(Font::system(15)));
  doc.setHtml(QString::fromStdString(web.html()));
  doc.setTextWidth(b.width);
  QPainter p(&img);
  p.scale(2, 2);
  p.translate(-b.x, -b.y);
  doc.drawContents(&p, QRectF(b.x, b.y, b.width, b.height));
  p.end();
  return std::make_shared<const platform::Image>(fromQImage(img, 2));
}

// Pages go in after their view's own items, in tree order, as the display list would place them.
void addPages(const View& v, const Affine& parent, double alpha, Duration now, bool isRoot,
              std::vector<DisplayItem>& items, size_t& cursor) {
  double a = alpha * v.shownAlpha(now);
  if (v.hidden || a < 0.01) return;
  // The root's own transform is left out, so a tree is drawn in its root's coordinates wherever
  // the root is placed.
  Affine t = isRoot ? parent : parent.after(shownTransform(v, now));
  while (cursor < items.size() && items[cursor].view == &v) ++cursor;
  if (auto* web = dynamic_cast<const WebView*>(&v); web && !web->html().empty()) {
    if (auto pic = pagePicture(*web)) {
      DrawOp op;
      op.kind = DrawOp::Picture;
      op.transform = t;
      op.clip = web->bounds();
      op.rect = web->bounds();
      op.image = std::move(pic);
      items.insert(items.begin() + static_cast<std::ptrdiff_t>(cursor), DisplayItem{&v, a, std::move(op)});
      ++cursor;
    }
  }
  for (const auto& s : v.subviews()) addPages(*s, t, a, now, false, items, cursor);
}

std::vector<DisplayItem> withPages(const View& root, Duration now) {
  auto items = displayList(root, now);
  size_t cursor = 0;
  addPages(root, Affine{}, 1.0, now, true, items, cursor);
  return items;
}

}  // namespace

void loadFonts(const FontFiles& files) {
  auto& l = loaded();
  // Loading the same pair again does nothing, so the files are not registered twice.
  if (l.done && l.files.regular == files.regular && l.files.bold == files.bold) return;
  QString regular = loadOne(files.regular);
  // The bold file's family name is not kept: qtFont asks for bold by weight under the regular
  // file's family.
  loadOne(files.bold);
  l.files = files;
  l.family = regular;
  // Reached only when both files loaded; a throw above leaves the former fonts and measurer in
  // use.
  l.done = true;
  setTextMeasurer(std::make_shared<QtTextMeasurer>());
}

const QString& fontFamily() { return loaded().family; }

QFont qtFont(const Font& font) {
  QFont f(fontFamily());
  f.setPointSizeF(font.size);
  f.setWeight(font.bold ? QFont::Bold : QFont::Normal);
  f.setStyleStrategy(QFont::PreferAntialias);
  // Without hinting, glyph widths grow in proportion to the size, so text measured at one pixel a
  // point still fits when painted at a larger scale.
  f.setHintingPreference(QFont::PreferNoHinting);
  return f;
}


// Measures the text as one line; drawText measures its lines one by one after splitting them.
double QtTextMeasurer::lineWidth(const std::string& text, const Font& font) const {
  return fontEntry(font).metrics.horizontalAdvance(QString::fromStdString(text));
}

double QtTextMeasurer::lineHeight(const Font& font) const {
  const auto& fm = fontEntry(font).metrics;
  // Leading is left out, and drawText spaces its lines by this height.
  return fm.ascent() + fm.descent();
}

// Copies the pixels as they are stored and does not apply the image's orientation; paintable turns
// the image upright first. An empty image gives a null QImage.
QImage toQImage(const platform::Image& image) {
  if (image.empty()) return {};
  QImage q(image.width(), image.height(), QImage::Format_RGBA8888);
  for (int y = 0; y < image.height(); ++y) {
    // Copied by row because QImage sets its own row stride, while the source is packed: in an
    // image 10 pixels wide, row 3 starts at byte 120.
    std::memcpy(q.scanLine(y), image.rgba().data() + static_cast<size_t>(y) * image.width() * 4,
                static_cast<size_t>(image.width()) * 4);
  }
  return q;
}

platform::Image fromQImage(const QImage& image, double scale) {
  // The conversion also undoes premultiplied alpha: half-transparent red stored as 128, 0, 0, 128
  // comes out as about 255, 0, 0, 128.
  QImage q = image.convertToFormat(QImage::Format_RGBA8888);
  Bytes px(static_cast<size_t>(q.width()) * q.height() * 4);
  for (int y = 0; y < q.height(); ++y) {
    std::memcpy(px.data() + static_cast<size_t>(y) * q.width() * 4, q.constScanLine(y), static_cast<size_t>(q.width()) * 4);
  }
  return platform::Image(q.width(), q.height(), std::move(px), scale);
}

namespace {

// A picture as QPainter draws it fastest, kept while its image lives: a screen's pictures are
// turned upright and converted once rather than on every paint, a camera frame once per frame.
QImage paintable(const std::shared_ptr<const platform::Image>& image) {
  struct Entry {
    std::weak_ptr<const platform::Image> source;
    QImage picture;
  };
  static std::mutex mutex;
  static std::unordered_map<const platform::Image*, Entry> cache;
  std::lock_guard lock(mutex);
  // The address alone is not enough, since a new image may be allocated where a dead one was. The
  // weak pointer shows whether the entry still belongs to this image. The returned QImage shares
  // its pixels with the cached one.
  if (auto it = cache.find(image.get()); it != cache.end() && it->second.source.lock() == image) return it->second.picture;
  QImage picture = toQImage(image->orientation() == platform::ImageOrientation::Up ? *image : image->upright())
                       .convertToFormat(QImage::Format_ARGB32_Premultiplied);
  // Gone images give their memory back now (a camera's frames would pile up otherwise).
  std::erase_if(cache, [](const auto& e) { return e.second.source.expired(); });
  cache[image.get()] = {image, picture};
  return picture;
}

}  // namespace

void paint(QPainter& p, const std::vector<DisplayItem>& items) {
  const QTransform device = p.transform();
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.setRenderHint(QPainter::TextAntialiasing);
  for (const auto& item : items) {
    const DrawOp& op = item.op;
    p.save();
    // Qt applies the left factor first: the item's transform, then the painter's. With a shift of
    // 10 and a device scale of 2, x 5 lands at 30; the other order would give 20. The clips below
    // are read in this transform, so it is set before them.
    p.setTransform(qt(op.transform) * device);
    if (op.clip) p.setClipRect(qr(*op.clip));
    for (const auto& r : op.roundedClips) {
      QPainterPath corners;
      corners.addRoundedRect(qr(r.rect), r.radius, r.radius);
      p.setClipPath(corners, op.clip ? Qt::IntersectClip : Qt::ReplaceClip);
    }
    switch (op.kind) {
      case DrawOp::Line:
        if (op.stroke) {
          p.setPen(pen(*op.stroke, item.alpha));
          p.drawLine(QPointF(op.from.x, op.from.y), QPointF(op.to.x, op.to.y));
        }
        break;
      case DrawOp::Circle: {
        QPainterPath path;
        path.addEllipse(QPointF(op.center.x, op.center.y), op.radius, op.radius);
        fillAndStroke(p, path, op, item.alpha);
        break;
      }
      case DrawOp::RoundedRect: {
        QPainterPath path;
        if (op.radius > 0) {
          path.addRoundedRect(qr(op.rect), op.radius, op.radius);
        } else {
          path.addRect(qr(op.rect));
        }
        if (op.stroke && !op.fill) {
          // A border lies inside the bounds, as on the phone.
          double w = op.stroke->width / 2;
          QPainterPath inner;
          // A 2-point border on a 100 by 40 rectangle is drawn along a 98 by 38 one, and a corner
          // radius of 5 becomes 4, so the line's outer edge meets the bounds.
          QRectF r = qr(op.rect).adjusted(w, w, -w, -w);
          if (op.radius > 0) {
            inner.addRoundedRect(r, std::max(0.0, op.radius - w), std::max(0.0, op.radius - w));
          } else {
            inner.addRect(r);
          }
          p.strokePath(inner, pen(*op.stroke, item.alpha));
        } else {
          fillAndStroke(p, path, op, item.alpha);
        }
        break;
      }
      case DrawOp::Path: {
        QPainterPath path;
        // The figures share one path, so the rule works between them: under even-odd, a circle
        // inside a rectangle leaves a hole.
        path.setFillRule(op.rule == FillRule::EvenOdd ? Qt::OddEvenFill : Qt::WindingFill);
        for (const auto& f : op.figures) {
          switch (f.kind) {
            case Figure::Rectangle: path.addRect(qr(f.rect)); break;
            case Figure::RoundedRectangle: path.addRoundedRect(qr(f.rect), f.radius, f.radius); break;
            case Figure::Ellipse: path.addEllipse(qr(f.rect)); break;
            case Figure::Polygon: {
              QPolygonF poly;
              for (auto pt : f.points) poly << QPointF(pt.x, pt.y);
              path.addPolygon(poly);
              // addPolygon leaves the outline open; closing it gives a stroke its last side.
              path.closeSubpath();
              break;
            }
          }
        }
        fillAndStroke(p, path, op, item.alpha);
        break;
      }
      case DrawOp::Text: drawText(p, op, item.alpha); break;
      case DrawOp::Picture:
        if (op.image && !op.image->empty()) {
          // A picture has no colour to carry the item's alpha, so the painter's opacity does it
          // until restore puts it back.
          p.setOpacity(item.alpha);
          p.drawImage(qr(op.rect), paintable(op.image));
        }
        break;
    }
    p.restore();
  }
}

QImage render(const std::vector<DisplayItem>& items, Size size, double scale, Color background) {
  QImage img(static_cast<int>(std::lround(size.width * scale)), static_cast<int>(std::lround(size.height * scale)),
             QImage::Format_ARGB32_Premultiplied);
  // Fonts resolve against 72 dpi; the painter's scale does the rest.
  img.setDotsPerMeterX(2835);
  img.setDotsPerMeterY(2835);
  img.fill(qc(background));
  QPainter p(&img);
  // paint reads this scale as its device transform and applies it after that of the item.
  p.scale(scale, scale);
  paint(p, items);
  p.end();
  return img;
}

QImage renderView(const View& view, Duration now, double scale, Color background) {
  // The size is the one shown at this moment, so a view caught while its size is animated gives a
  // picture of the size in between.
  return render(withPages(view, now), view.shownFrame(now).size(), scale, background);
}

QImage renderHost(const UiHost& host, Duration now, double scale, Color background) {
  std::vector<DisplayItem> items;
  auto windows = host.windowsFrontToBack();
  // Walked from the back so that the front window is painted last.
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
    auto list = withPages(**it, now);
    items.insert(items.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  }
  // The keyboard is added after the windows and so covers them; it appears only while a field has
  // the focus.
  if (auto* field = host.firstResponder()) {
    auto kb = keyboardItems(field->keyboardType, host.screenBounds().size());
    items.insert(items.end(), kb.begin(), kb.end());
  }
  return render(items, host.screenBounds().size(), scale, background);
}

}  // namespace mvs::ui::qt
