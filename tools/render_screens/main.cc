// Renders every registered screen state on three phone sizes at 2× into a folder, one PNG per
// state and size, with index.html showing them side by side.
//   render_screens FOLDER
//   render_screens --window STATE   (shows that state in a window instead)
#include <QApplication>
#include <QDir>
#include <QStringList>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "platform/log.h"
#include "platform/paths.h"
#include "platform/ui_qt/qt_renderer.h"
#include "testsupport/ui/screen_registry.h"
#include "testsupport/ui_qt/state_window.h"
#include "tools/common/arguments.h"
#include "tools/common/display.h"
#include "tools/common/output_file.h"
#include "tools/common/png_file.h"
#include "tools/common/run_folder.h"

namespace {

// The order here is the column order in index.html, and the first entry is also the size --window
// shows, so reordering changes both. Each width and height pair must stay distinct, because only
// those two go into a picture's name and a repeated pair would overwrite the earlier PNG.
const mvs::platform::ScreenMetrics kSizes[] = {{375, 667, 20, 0}, {414, 736, 20, 0}, {320, 568, 20, 0}};

// The casts drop any fraction, so 375 by 667 gives "375x667" with no decimal point in the file
// name.
QString sizeName(const mvs::platform::ScreenMetrics& m) {
  return QString("%1x%2").arg(static_cast<int>(m.width)).arg(static_cast<int>(m.height));
}

const char* const kUsage =
    "usage: render_screens FOLDER            every screen state as PNGs, with index.html\n"
    "       render_screens --window STATE    one state in a window (STATE as in the PNG names, without the size)\n";

// Returns the exit status, 0 or 1, and stops at the first failure. The index is written last, so a
// run that fails midway keeps the PNGs already written but writes no new index. Needs the
// QApplication and the fonts that main sets up first.
int renderAll(const QString& folder) {
  std::error_code made;
  std::filesystem::create_directories(folder.toStdString(), made);
  // The error code is tested rather than the return value, which is false also when the folder
  // already exists.
  if (made) {
    std::fprintf(stderr, "render_screens: cannot make %s: %s\n", qPrintable(folder), made.message().c_str());
    return 1;
  }
  QDir dir(folder);
  // Every picture and the index are asked about before the first state is rendered.
  QStringList outputs{dir.filePath("index.html")};
  // These names must be built just as in the rendering loop below, or the check would ask about
  // other files than the ones written.
  for (const auto& s : mvs::test::screenStates())
    for (const auto& m : kSizes) outputs << dir.filePath(QString::fromStdString(s.name()) + "-" + sizeName(m) + ".png");
  for (const QString& path : outputs) {
    if (const std::string why = mvs::tools::cannotWrite(path.toStdString()); !why.empty()) {
      std::fprintf(stderr, "render_screens: cannot write %s: %s\n", qPrintable(path), why.c_str());
      return 1;
    }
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
      // The state is reached anew for each size, and the bed must live until renderHost returns,
      // since the host is taken from it.
      auto bed = mvs::test::reach(s, m);
      QImage img = mvs::ui::qt::renderHost(*bed->host, bed->host->now(), 2);
      QString file = name + "-" + sizeName(m) + ".png";
      if (const std::string why = mvs::tools::writePng(img, dir.filePath(file).toStdString()); !why.empty()) {
        std::fprintf(stderr, "render_screens: cannot write %s: %s\n", qPrintable(dir.filePath(file)), why.c_str());
        return 1;
      }
      // The bare file name makes the link relative, so the folder can be moved with its pictures.
      html += "<td><img src=\"" + file + "\"></td>";
    }
    html += "</tr>\n";
  }
  html += "</table>\n";
  // Kept in a variable because writeWhole gets only a view of these bytes, which must outlive the
  // call.
  const QByteArray page = html.toUtf8();
  if (const std::string why = mvs::tools::writeWhole(dir.filePath("index.html").toStdString(),
                                                     std::string_view(page.constData(), size_t(page.size())));
      !why.empty()) {
    std::fprintf(stderr, "render_screens: cannot write %s: %s\n", qPrintable(dir.filePath("index.html")), why.c_str());
    return 1;
  }
  std::printf("render_screens: %zu screen states on %zu sizes, %zu PNGs, written to %s (open %s)\n",
              mvs::test::screenStates().size(), std::size(kSizes), mvs::test::screenStates().size() * std::size(kSizes),
              qPrintable(folder), qPrintable(dir.filePath("index.html")));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool window = argc == 3 && std::strcmp(argv[1], "--window") == 0;
  if (!window) {
    // A status of 0 or more is the exit code to end with; a negative one means go on.
    if (int status = mvs::tools::checkPlainArguments(argc, argv, 1, 1, kUsage); status >= 0) return status;
  }
  // Points into the list of screenStates, so that list must stay alive and unchanged until main
  // ends.
  const mvs::test::ScreenState* state = nullptr;
  if (window) {
    for (const auto& s : mvs::test::screenStates())
      if (s.name() == argv[2]) state = &s;
    if (!state) {
      std::fprintf(stderr,
                   "render_screens: no screen state %s (a state is named as its PNGs are, without the size)\n",
                   argv[2]);
      return 1;
    }
  } else {
    // The last argument 0 keeps a platform the caller has already set. This has to come before the
    // QApplication, which reads the variable when constructed.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
  }
  if (auto problem = mvs::platform::resourceRootProblem({"MVSignature.bundle", "RUDoviZ2Azid.bundle"});
      !problem.empty()) {
    std::fprintf(stderr, "render_screens: %s\n", problem.c_str());
    return 1;
  }
  // The states keep what they make (settings, keychains, recordings) in temporary folders: inside
  // this run's own, which goes however the run ends, Ctrl-C included.
  auto run = mvs::tools::RunFolder::make("render_screens");
  if (!run) return 1;
  run->holdQtRuntime();
  // Replaces the caller's value, and must happen before any state asks for a temporary folder.
  setenv("TMPDIR", run->path().c_str(), 1);
  if (state) {
    const char* withoutWindow = "write the pictures with render_screens FOLDER";
    // Asked before the QApplication is made, because Qt aborts the process when it cannot reach a
    // display.
    if (int status = mvs::tools::openWindowCheck("render_screens", false, withoutWindow, run.get()); status >= 0)
      return status;
  }
  // The states reach on purpose what the library warns about (an alert refused, a recording cut
  // short): only errors show, unless MVS_LOG_DEBUG asks for all.
  if (!std::getenv("MVS_LOG_DEBUG")) mvs::setLogLevel(mvs::LogLevel::Error);
  // Declared after the run folder, so it is destroyed first and the folder outlasts it.
  QApplication app(argc, argv);
  try {
    mvs::ui::qt::loadFonts();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "render_screens: %s\n", e.what());
    return 1;
  }
  if (state) {
    std::printf("render_screens: the window shows %s at %s as its picture does, held still; the first click or key "
                "press in it runs the screen on in real time. Close the window to end.\n",
                state->name().c_str(), qPrintable(sizeName(kSizes[0])));
    // Piped output is buffered, so without the flush the hint could appear only after the window
    // had closed.
    std::fflush(stdout);
    return mvs::test::runStateInWindow(app, *state, kSizes[0]);
  }
  return renderAll(QString::fromLocal8Bit(argv[1]));
}
