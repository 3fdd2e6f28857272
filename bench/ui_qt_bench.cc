// The proof screen painted at 2× (750 × 1334) through the view tree and display list, beside a
// hand-written QPainter paint of the same scene in the same program. Frames per second are the
// items per second.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPainter>
#include <cstdlib>

#include "platform/ui_qt/qt_renderer.h"
#include "testsupport/ui/proof_screen.h"
#include "testsupport/ui/screen_registry.h"

namespace {

QApplication& app() {
  static int argc = 1;
  static char name[] = "ui_qt_bench";
  static char* argv[] = {name, nullptr};
  static QApplication* a = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    auto* q = new QApplication(argc, argv);
    mvs::ui::qt::loadFonts();
    return q;
  }();
  return *a;
}

void BM_ProofScreenThroughTree(benchmark::State& state) {
  app();
  auto bed = mvs::test::reach(mvs::test::screenStates().front(), {375, 667, 20, 0});
  for (auto _ : state) {
    QImage img = mvs::ui::qt::renderHost(*bed->host, bed->host->now(), 2);
    benchmark::DoNotOptimize(img.constBits());
  }
  state.SetItemsProcessed(state.iterations());
}

// The same picture painted by hand: bar, title, intro, field, button.
void BM_ProofScreenDirectPaint(benchmark::State& state) {
  app();
  auto bed = mvs::test::reach(mvs::test::screenStates().front(), {375, 667, 20, 0});
  auto layout = mvs::test::proofLayout({375, 667, 20, 0});
  auto f = [&](const char* n) {
    auto r = layout.frames.at(n);
    return QRectF(r.x, r.y + 64, r.width, r.height);
  };
  QFont title = mvs::ui::qt::qtFont(mvs::ui::Font::boldSystem(18));
  QFont body = mvs::ui::qt::qtFont(mvs::ui::Font::system(15));
  for (auto _ : state) {
    QImage img(750, 1334, QImage::Format_ARGB32_Premultiplied);
    img.setDotsPerMeterX(2835);
    img.setDotsPerMeterY(2835);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(2, 2);
    p.fillRect(QRectF(0, 0, 375, 667), QColor(0xF2, 0xF2, 0xF2));
    p.fillRect(QRectF(0, 0, 375, 64), QColor(0xD6, 0x14, 0x00));
    p.setFont(title);
    p.setPen(Qt::white);
    p.drawText(QRectF(0, 20, 375, 44), Qt::AlignCenter, "设置密码");
    p.setFont(body);
    p.setPen(QColor(0x33, 0x33, 0x33));
    p.drawText(f("intro"), Qt::TextWordWrap, mvs::test::kProofIntro);
    p.fillRect(f("pin"), Qt::white);
    p.setBrush(QColor(0xD6, 0x14, 0x00));
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(f("button"), 5, 5);
    p.setPen(Qt::white);
    p.drawText(f("button"), Qt::AlignCenter, "下一步");
    p.end();
    benchmark::DoNotOptimize(img.constBits());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ProofScreenThroughTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProofScreenDirectPaint)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
