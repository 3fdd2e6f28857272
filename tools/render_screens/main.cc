// Renders every registered screen state on three phone sizes at 2× into a folder, one PNG per
// state and size, with index.html showing them side by side.
//   render_screens <folder>
//   render_screens --window <screen-state>   (shows that state in a window instead)
#include <QApplication>
#include <QDir>
#include <QFile>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/paths.h"
#include "platform/ui_qt/qt_renderer.h"
#include "testsupport/ui/screen_registry.h"
#include "testsupport/ui_qt/state_window.h"

namespace {

const mvs::platform::ScreenMetrics kSizes[] = {{375, 667, 20, 0}, {414, 736, 20, 0}, {320, 568, 20, 0}};

QString sizeName(const mvs::platform::ScreenMetrics& m) {
  return QString("%1x%2").arg(static_cast<int>(m.width)).arg(static_cast<int>(m.height));
}

int renderAll(const QString& folder) {
  QDir dir(folder);
  if (!dir.mkpath(".")) {
    std::fprintf(stderr, "cannot make %s\n", qPrintable(folder));
    return 1;
  }
  QString html = "<!doctype html><meta charset=\"utf-8\"><title>screens</title>\n"
                 "<style>body{font-family:sans-serif}td{vertical-align:top;padding:8px}"
                 "img{width:50%;border:1px solid #ccc}</style>\n<table>\n<tr><th>state</th>";
  for (const auto& m : kSizes) html += "<th>" + sizeName(m) + "</th>";
  html += "</tr>\n";
  for (const auto& s : mvs::test::screenStates()) {
    QString name = QString::fromStdString(s.name());
    html += "<tr><td>" + name + "</td>";
    for (const auto& m : kSizes) {
      auto bed = mvs::test::reach(s, m);
      QImage img = mvs::ui::qt::renderHost(*bed->host, bed->host->now(), 2);
      QString file = name + "-" + sizeName(m) + ".png";
      if (!img.save(dir.filePath(file), "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
        return 1;
      }
      html += "<td><img src=\"" + file + "\"></td>";
    }
    html += "</tr>\n";
  }
  html += "</table>\n";
  QFile index(dir.filePath("index.html"));
  if (!index.open(QIODevice::WriteOnly) || index.write(html.toUtf8()) < 0) {
    std::fprintf(stderr, "cannot write index.html\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool window = argc == 3 && std::strcmp(argv[1], "--window") == 0;
  if (argc != 2 && !window) {
    std::fprintf(stderr, "usage: render_screens <folder> | --window <screen-state>\n");
    return 2;
  }
  if (!window) setenv("QT_QPA_PLATFORM", "offscreen", 0);
  if (auto problem = mvs::platform::resourceRootProblem({"MVSignature.bundle", "RUDoviZ2Azid.bundle"});
      !problem.empty()) {
    std::fprintf(stderr, "render_screens: %s\n", problem.c_str());
    return 1;
  }
  QApplication app(argc, argv);
  try {
    mvs::ui::qt::loadFonts();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  if (!window) return renderAll(QString::fromLocal8Bit(argv[1]));
  for (const auto& s : mvs::test::screenStates()) {
    if (s.name() == argv[2]) return mvs::test::runStateInWindow(app, s, kSizes[0]);
  }
  std::fprintf(stderr, "no screen state %s\n", argv[2]);
  return 1;
}
