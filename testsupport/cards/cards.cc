/*
 * Draws fictitious ID cards with Qt and places them in camera-like frames, for tests and tools
 * that need card pictures without a real card. A holder's details go through renderCardFace or
 * renderCardBack, which paint on a shared 792 × 500 layout; frameWithCard then sets the card on a
 * desk and may blur it or add noise, and guideCrop cuts out the middle region. Pictures pass
 * between these steps as RGBA platform images, converted to QImage for painting and wrapped as
 * cv::Mat for filtering. The drawing functions make sure a Qt application exists before they
 * paint.
 */
#include "testsupport/cards/cards.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

// Fontconfig, under Qt's font database, keeps its caches until FcFini(), which Qt never calls
// for a process-long application object; LeakSanitizer would report them in every card test.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace mvs::test {
namespace {

using platform::Image;

// Qt draws text only with an application object; tests and tools have none of their own.
void ensureQt() {
  // Runs once per process, even when several threads draw. If an application already exists it is
  // used as it is, and the fonts below are not added.
  static std::once_flag once;
  std::call_once(once, [] {
    if (QCoreApplication::instance()) return;
    // The last argument 0 keeps a platform the user has already chosen.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // QGuiApplication keeps references to argc and argv, so they must live as long as it does.
    static int argc = 1;
    static char name[] = "mvs_cards";
    static char* argv[] = {name, nullptr};
    new QGuiApplication(argc, argv);
    QFontDatabase::addApplicationFont("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc");
    QFontDatabase::addApplicationFont("/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc");
  });
}

// Qt takes whole pixel sizes, so px is rounded to the nearest. The size is in layout units, which
// the painter's scale then enlarges or shrinks.
QFont cardFont(double px, bool bold) {
  QFont f("Noto Sans CJK SC");
  f.setPixelSize(int(px + 0.5));
  f.setBold(bold);
  return f;
}

// The first QImage only borrows the image's pixels; the copy owns its own, so the result may
// outlive the argument.
QImage toQImage(const Image& image) {
  QImage q(image.rgba().data(), image.width(), image.height(), image.width() * 4,
           QImage::Format_RGBA8888);
  return q.copy();
}

// Copies width * 4 bytes from each row, so the result is tightly packed whatever the stride of the
// QImage.
Image fromQImage(const QImage& q) {
  QImage c = q.convertToFormat(QImage::Format_RGBA8888);
  Bytes px;
  px.reserve(size_t(c.width()) * c.height() * 4);
  for (int y = 0; y < c.height(); ++y) {
    const uint8_t* row = c.constScanLine(y);
    px.insert(px.end(), row, row + c.width() * 4);
  }
  return Image(c.width(), c.height(), std::move(px));
}

// Card coordinates are laid out on a 792 × 500 card and scaled to the requested size.
void paintBackground(QPainter& p) {
  // Only the rounded card is filled. Its corners stay transparent, and the desk shows through them
  // in frameWithCard.
  QLinearGradient g(0, 0, 792, 500);
  g.setColorAt(0, QColor(236, 240, 238));
  g.setColorAt(1, QColor(226, 234, 240));
  QPainterPath card;
  card.addRoundedRect(0, 0, 792, 500, 28, 28);
  p.fillPath(card, g);
}

// A transparent picture of the requested size with the painter laid out on the 792 × 500 card
// and the card's background drawn.
struct CardCanvas {
  // Width and height scale separately: 396 × 250 halves the layout evenly, while a size of another
  // shape stretches it.
  CardCanvas(int width, int height) : image(transparentImage(width, height)), painter(&image) {
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.scale(width / 792.0, height / 500.0);
    paintBackground(painter);
  }
  static QImage transparentImage(int width, int height) {
    ensureQt();
    QImage image(width, height, QImage::Format_RGBA8888);
    image.fill(Qt::transparent);
    return image;
  }
  // Must stay declared before painter: the painter is built on the image, and has to be destroyed
  // before it.
  QImage image;
  QPainter painter;
};

void text(QPainter& p, double x, double baseline, const QString& s, double px, bool bold,
          QColor color) {
  p.setFont(cardFont(px, bold));
  p.setPen(color);
  p.drawText(QPointF(x, baseline), s);
}

QString q(const std::string& s) { return QString::fromUtf8(s.c_str()); }

// Where the portrait of each public photo is taken from: the cascade's face box in the photo,
// and the turn (degrees, as Qt turns) that sets the eyes level as an ID photo has them.
struct PhotoFace {
  QRect face;
  double level = 0;
};
// Knows the two photos by their size alone. Others get a square half as wide as the shorter side,
// centred, a fifth of the way down: 800 × 600 gives a 300 square at (250, 120).
PhotoFace faceInPhoto(const Image& photo) {
  if (photo.width() == 512 && photo.height() == 512) return {{176, 66, 97, 97}, -4.3};  // astronaut
  if (photo.width() == 512 && photo.height() == 600) return {{147, 101, 231, 231}, 0};  // Hopper
  int s = std::min(photo.width(), photo.height()) / 2;
  return {{(photo.width() - s) / 2, photo.height() / 5, s, s}, 0};
}

}  // namespace

// Builds 17 digits (a fixed 6, the date's 8 and a sequence of 3) and appends the check character.
// The modulos keep each field to its width. For 1990, 3, 7 and 123 the weighted sum is 293, 293 %
// 11 is 7, and check[7] is '5'; a remainder of 2 gives 'X'.
std::string fictitiousIdNumber(int year, int month, int day, int sequence) {
  char body[32];
  std::snprintf(body, sizeof body, "990000%04d%02d%02d%03d", year % 10000, month % 100, day % 100,
                sequence % 1000);
  static const int weights[17] = {7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2};
  static const char check[] = "10X98765432";
  int sum = 0;
  for (int i = 0; i < 17; ++i) sum += (body[i] - '0') * weights[i];
  return std::string(body, 17) + check[sum % 11];
}

// Even indexes give the first holder and the rest the second. The birth date is written twice, in
// the fields and in the call that makes the number, and the two must be kept the same.
CardHolder fictitiousHolder(int index) {
  CardHolder h;
  if (index % 2 == 0) {
    h = {"韩明远", "男", "汉", 1990, 3, 7, "虚构省示例市测试区样板路88号", "", "示例市公安局测试分局",
         "2015.01.01-2035.01.01", "astronaut.png"};
    h.number = fictitiousIdNumber(1990, 3, 7, 123);
  } else {
    h = {"苏静怡", "女", "回", 1984, 11, 26, "虚构省演示县仿真镇样例村12号", "", "演示县公安局",
         "2018.06.30-2038.06.30", "grace_hopper.jpg"};
    h.number = fictitiousIdNumber(1984, 11, 26, 48);
  }
  return h;
}

Image renderCardFace(const CardHolder& h, const Image& photo, int width, int height) {
  CardCanvas canvas(width, height);
  QPainter& p = canvas.painter;
  const QColor label(60, 110, 160), value(20, 20, 20);
  text(p, 56, 82, "姓 名", 22, false, label);
  text(p, 140, 84, q(h.name), 30, false, value);
  text(p, 56, 140, "性 别", 22, false, label);
  text(p, 140, 142, q(h.sex), 26, false, value);
  text(p, 250, 140, "民 族", 22, false, label);
  text(p, 330, 142, q(h.folk), 26, false, value);
  text(p, 56, 198, "出 生", 22, false, label);
  text(p, 140, 200,
       QString("%1 年 %2 月 %3 日").arg(h.birthYear).arg(h.birthMonth).arg(h.birthDay), 26,
       false, value);
  text(p, 56, 256, "住 址", 22, false, label);
  QString addr = q(h.address);
  // The first 11 characters go on one line and all the rest on a second. Holder 0's address has
  // 15, so 4 go below.
  text(p, 140, 258, addr.left(11), 26, false, value);
  if (addr.size() > 11) text(p, 140, 296, addr.mid(11), 26, false, value);
  text(p, 56, 438, "公民身份号码", 22, false, label);
  text(p, 260, 440, q(h.number), 32, false, value);

  // Portrait: white background, head and shoulders, face a little below the middle.
  const QRectF area(500, 55, 230, 290);
  p.fillRect(area, Qt::white);
  if (!photo.empty()) {
    auto [f, level] = faceInPhoto(photo);
    // The cut is 1.75 face widths wide and has the shape of the portrait area, so the photo is not
    // stretched. It starts 0.9 of a face width above the face box to leave room for the hair.
    double cw = f.width() * 1.75, ch = cw * area.height() / area.width();
    QRectF src(f.x() + f.width() / 2.0 - cw / 2, f.y() - 0.9 * f.width(), cw, ch);
    p.save();
    // The turned photo would otherwise spill over the edges of the portrait area; restore() drops
    // both the clip and the turn.
    p.setClipRect(area);
    // The middle of the face box's top edge, in card coordinates: 0.9 / 1.75 * 230 is about 118
    // below the top of the area, for any face size.
    QPointF pivot(area.center().x(), area.top() + 0.9 * f.width() * area.width() / cw);
    p.translate(pivot);
    p.rotate(level);
    p.translate(-pivot);
    p.drawImage(area, toQImage(photo.upright()), src);
    p.restore();
  }
  // Painting has to be finished before the image's pixels are read.
  p.end();
  return fromQImage(canvas.image);
}

Image renderCardBack(const CardHolder& h, int width, int height) {
  CardCanvas canvas(width, height);
  QPainter& p = canvas.painter;
  // A plain mark in place of an emblem: a ring and a five-pointed star.
  const QColor red(196, 40, 40);
  p.setPen(QPen(red, 6));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QPointF(120, 110), 62, 62);
  QPainterPath star;
  for (int i = 0; i < 10; ++i) {
    // Ten points 36 degrees apart, alternating between radius 44 and 18. The first is at -90
    // degrees, which is straight up because y grows downwards: (120, 66).
    double r = i % 2 ? 18 : 44, a = -M_PI / 2 + i * M_PI / 5;
    QPointF pt(120 + r * std::cos(a), 110 + r * std::sin(a));
    i ? star.lineTo(pt) : star.moveTo(pt);
  }
  star.closeSubpath();
  p.fillPath(star, red);
  const QColor dark(30, 30, 30);
  text(p, 250, 95, "中华人民共和国", 40, true, dark);
  text(p, 250, 190, "居民身份证", 60, true, dark);
  const QColor label(60, 60, 60);
  text(p, 200, 358, "签发机关", 22, false, label);
  text(p, 320, 360, q(h.authority), 26, false, dark);
  text(p, 200, 418, "有效期限", 22, false, label);
  text(p, 320, 420, q(h.validity), 26, false, dark);
  p.end();
  return fromQImage(canvas.image);
}

// Puts the card on a 1280 × 720 desk. dx and dy move its centre from the middle of the frame, and
// the turn and scale are about that centre. An absent or empty card leaves the bare desk, which
// still gets any blur and noise asked for.
Image frameWithCard(const Image& card, const CardPlacement& pl) {
  ensureQt();
  QImage img(1280, 720, QImage::Format_RGBA8888);
  img.fill(QColor(92, 74, 60));  // a plain wooden desk
  if (pl.present && !card.empty()) {
    QPainter p(&img);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(640 + pl.dx, 360 + pl.dy);
    p.rotate(pl.angle);
    p.scale(pl.scale, pl.scale);
    p.drawImage(QPointF(-card.width() / 2.0, -card.height() / 2.0), toQImage(card));
    p.end();
  }
  Image out = fromQImage(img);
  if (pl.blurSigma <= 0 && pl.noiseSigma <= 0) return out;
  // Wraps the pixels of out without copying them; the filters work on the clone, so out is not
  // written through the cast.
  cv::Mat m(out.height(), out.width(), CV_8UC4, const_cast<uint8_t*>(out.rgba().data()));
  cv::Mat work = m.clone();
  if (pl.blurSigma > 0) cv::GaussianBlur(work, work, cv::Size(0, 0), pl.blurSigma);
  if (pl.noiseSigma > 0) {
    cv::Mat noise(work.size(), CV_16SC1);
    // The fixed seed gives the same noise on every call, so a frame can be reproduced exactly.
    cv::RNG rng(20261214);
    rng.fill(noise, cv::RNG::NORMAL, 0, pl.noiseSigma);
    std::vector<cv::Mat> ch;
    cv::split(work, ch);
    // One noise field is added to all three colour channels, which changes brightness and not hue,
    // and alpha is left alone. The sum is made in 16 bits because noise can be negative, and the
    // conversion back clamps: 250 + 9 becomes 255.
    for (int i = 0; i < 3; ++i) {
      cv::Mat c16;
      ch[i].convertTo(c16, CV_16SC1);
      c16 += noise;
      c16.convertTo(ch[i], CV_8UC1);
    }
    cv::merge(ch, work);
  }
  return Image(work.cols, work.rows, Bytes(work.datastart, work.dataend));
}

Image guideCrop(const Image& frame) {
  cv::Mat m(frame.height(), frame.width(), CV_8UC4, const_cast<uint8_t*>(frame.rgba().data()));
  // The rectangle is centred on a 1280 × 720 frame and cut to what the frame holds: a 640 × 480
  // frame yields 397 × 372.
  cv::Rect r = cv::Rect(243, 108, 794, 504) & cv::Rect(0, 0, m.cols, m.rows);
  // The clone packs the region's rows together; without it, datastart and dataend would span the
  // whole frame's memory.
  cv::Mat c = m(r).clone();
  return Image(c.cols, c.rows, Bytes(c.datastart, c.dataend));
}

}  // namespace mvs::test
