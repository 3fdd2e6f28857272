/*
 * Draws each picture of the bundle in code and returns them as a list of file name and image.
 * Every entry goes through canvas(), which sets up a transparent image and a smoothing painter and
 * runs the entry's drawing function on it. Small helpers supply the shapes that recur: round-ended
 * pens, chevrons, card outlines and text bars. They set the painter's pen and brush and do not
 * restore them, so each shape has to choose its own before it draws.
 */
#include "tools/bundle_images/bundle_images.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>
#include <functional>

namespace mvs::tools {

namespace {

const QColor kGray(0x99, 0x99, 0x99);
const QColor kTheme(0xD6, 0x14, 0x00);
const QColor kGreen(0x2E, 0xB8, 0x5C);

// Paints in the premultiplied format, which QPainter blends well in, and hands back straight
// alpha. The painter is ended before the conversion, so no drawing is still open on the image when
// it is read.
QImage canvas(int w, int h, const std::function<void(QPainter&)>& body) {
  QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  body(p);
  p.end();
  return img.convertToFormat(QImage::Format_ARGB32);
}

QPen line(const QColor& c, double w) {
  QPen pen(c, w);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  return pen;
}

// The tip is the fixed point and the two arms end w away from it, h / 2 above and below. For the
// back picture, tip (13, 20) with w 9 and h 18 gives ends at (22, 11) and (22, 29). With left
// false the arms run to the left of the tip, so it points right.
void chevron(QPainter& p, QPointF tip, double w, double h, const QColor& c, double width, bool left) {
  p.setPen(line(c, width));
  double dx = left ? w : -w;
  p.drawPolyline(QPolygonF({QPointF(tip.x() + dx, tip.y() - h / 2), tip, QPointF(tip.x() + dx, tip.y() + h / 2)}));
}

// A card outline with rounded corners and grey bars for text lines; nothing real on it.
void cardBase(QPainter& p, const QRectF& r) {
  // The pen is centred on the outline, so half its width falls outside r. Callers inset by 1 for
  // this: a rectangle of 298 × 188 at (1, 1) fills the 300 × 190 canvas to its edge without
  // clipping.
  p.setPen(line(kGray, 2));
  p.setBrush(QColor(0xF4, 0xF6, 0xF8));
  p.drawRoundedRect(r, 12, 12);
}

// gap runs from the top of one bar to the top of the next, not between them. Starting at y 28 with
// gap 24, the tops are 28, 52, 76, 100 and 124, and the 8 high bars leave 16 free. y is a copy, so
// the caller's value stays as it was.
void bars(QPainter& p, double x, double y, const std::vector<double>& widths, double gap) {
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0xC8, 0xCC, 0xD2));
  for (double w : widths) {
    p.drawRoundedRect(QRectF(x, y, w, 8), 4, 4);
    y += gap;
  }
}

}  // namespace

// The names carry their extension, since the tool joins them to the folder as they are.
std::vector<BundleImage> drawBundleImages() {
  std::vector<BundleImage> out;
  // Back: a white chevron on a transparent 40 × 40 square (it sits on the themed bar).
  out.push_back({"ding_back.png", canvas(40, 40, [](QPainter& p) { chevron(p, {13, 20}, 9, 18, Qt::white, 2.5, true); })});
  // Close: a cross.
  out.push_back({"guanbi.png", canvas(40, 40, [](QPainter& p) {
                   p.setPen(line(Qt::white, 2.5));
                   p.drawLine(QPointF(12, 12), QPointF(28, 28));
                   p.drawLine(QPointF(28, 12), QPointF(12, 28));
                 })});
  // Shutter: a white disc inside a ring.
  out.push_back({"CameraButton.png", canvas(80, 80, [](QPainter& p) {
                   p.setPen(line(Qt::white, 4));
                   p.setBrush(Qt::NoBrush);
                   // The 4 wide pen covers radii 34 to 38, so the disc of radius 29 leaves a
                   // transparent gap of 5 inside the ring.
                   p.drawEllipse(QPointF(40, 40), 36, 36);
                   p.setPen(Qt::NoPen);
                   p.setBrush(Qt::white);
                   p.drawEllipse(QPointF(40, 40), 29, 29);
                 })});
  // Camera icon for the tiles.
  out.push_back({"Camera.png", canvas(40, 32, [](QPainter& p) {
                   p.setPen(Qt::NoPen);
                   p.setBrush(kTheme);
                   p.drawRoundedRect(QRectF(2, 7, 36, 23), 4, 4);
                   // The bump spans y 3 to 9 and the body starts at 7, so the two overlap and read
                   // as one shape.
                   p.drawRoundedRect(QRectF(13, 3, 14, 6), 2, 2);
                   p.setBrush(Qt::white);
                   p.drawEllipse(QPointF(20, 18.5), 7.5, 7.5);
                   p.setBrush(kTheme);
                   // Painted over the white disc, this leaves a white ring 2.5 wide as the lens.
                   p.drawEllipse(QPointF(20, 18.5), 5, 5);
                 })});
  // Portrait side: a silhouette on the right and text bars on the left.
  out.push_back({"idcard_back.png", canvas(300, 190, [](QPainter& p) {
                   cardBase(p, QRectF(1, 1, 298, 188));
                   bars(p, 20, 28, {90, 70, 120, 150, 110}, 24);
                   // A single bar, so its gap has no effect.
                   bars(p, 20, 160, {180}, 0);
                   p.setPen(Qt::NoPen);
                   p.setBrush(QColor(0xB0, 0xB6, 0xBE));
                   p.drawEllipse(QPointF(232, 70), 24, 28);
                   QPainterPath body;
                   body.moveTo(186, 146);
                   // The curve does not reach its control points: its top is at y 117.5, clear of
                   // the head, which ends at 98. Closing the path gives the shoulders a straight
                   // lower edge at 146.
                   body.cubicTo(190, 108, 274, 108, 278, 146);
                   body.closeSubpath();
                   p.drawPath(body);
                 })});
  // Emblem side: a made-up round seal with a star, and title bars.
  out.push_back({"idcard_front.png", canvas(300, 190, [](QPainter& p) {
                   cardBase(p, QRectF(1, 1, 298, 188));
                   p.setPen(line(kTheme, 3));
                   p.setBrush(Qt::NoBrush);
                   p.drawEllipse(QPointF(60, 62), 32, 32);
                   QPolygonF star;
                   for (int i = 0; i < 10; ++i) {
                     // Ten points 36 degrees apart, alternating between radius 17 and 7, make the
                     // five-pointed star. y grows downwards, so starting at -90 degrees puts the
                     // first point straight up, at (60, 45).
                     double a = -M_PI / 2 + i * M_PI / 5;
                     double r = i % 2 ? 7 : 17;
                     star << QPointF(60 + r * std::cos(a), 62 + r * std::sin(a));
                   }
                   p.setPen(Qt::NoPen);
                   p.setBrush(kTheme);
                   p.drawPolygon(star);
                   bars(p, 112, 44, {160, 120}, 26);
                   bars(p, 60, 140, {200, 150}, 22);
                 })});
  // Results: a tick in a green disc, a cross in a red one.
  out.push_back({"idcard_success.png", canvas(32, 32, [](QPainter& p) {
                   p.setPen(Qt::NoPen);
                   p.setBrush(kGreen);
                   p.drawEllipse(QPointF(16, 16), 15, 15);
                   p.setPen(line(Qt::white, 3));
                   p.drawPolyline(QPolygonF({QPointF(9, 16.5), QPointF(14, 21.5), QPointF(23, 11.5)}));
                 })});
  out.push_back({"idcard_failure.png", canvas(32, 32, [](QPainter& p) {
                   p.setPen(Qt::NoPen);
                   p.setBrush(kTheme);
                   p.drawEllipse(QPointF(16, 16), 15, 15);
                   p.setPen(line(Qt::white, 3));
                   p.drawLine(QPointF(11, 11), QPointF(21, 21));
                   p.drawLine(QPointF(21, 11), QPointF(11, 21));
                 })});
  // Check boxes: empty, and ticked in the theme colour.
  out.push_back({"weixuan.png", canvas(15, 15, [](QPainter& p) {
                   p.setPen(line(kGray, 1));
                   p.setBrush(Qt::white);
                   // The half-pixel inset puts the 1 wide outline exactly on the outermost pixels,
                   // so its straight edges stay sharp.
                   p.drawRoundedRect(QRectF(0.5, 0.5, 14, 14), 2.5, 2.5);
                 })});
  out.push_back({"yixuan.png", canvas(15, 15, [](QPainter& p) {
                   p.setPen(Qt::NoPen);
                   p.setBrush(kTheme);
                   // Without an outline the fill itself has to reach the canvas edge, which keeps
                   // both boxes the same size.
                   p.drawRoundedRect(QRectF(0, 0, 15, 15), 3, 3);
                   p.setPen(line(Qt::white, 1.8));
                   p.drawPolyline(QPolygonF({QPointF(3.5, 7.5), QPointF(6.5, 10.5), QPointF(11.5, 4.5)}));
                 })});
  // Disclosure arrow.
  out.push_back({"merq_arrow_gray.png", canvas(8, 14, [](QPainter& p) { chevron(p, {6.5, 7}, 5, 11, kGray, 1.5, false); })});
  return out;
}

}  // namespace mvs::tools
