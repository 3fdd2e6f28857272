// The windowed tools without a display: Qt ends such a process with an abort and a hint to
// reinstall it. Called before the tool makes its QApplication, this turns that end into one line
// that says a display is needed (and, for a tool that can do its work unseen, that
// QT_QPA_PLATFORM=offscreen runs it without one), and exit status 1.
#pragma once

#include <QtGlobal>

#include <cstdio>
#include <cstdlib>

namespace mvs::tools {

inline const char* gDisplayTool = "";
inline bool gRunsOffscreen = false;
inline QtMessageHandler gQtHandler = nullptr;

inline void sayNoDisplay(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  // Qt's lines before the end (the platform plugin's own reason) still show.
  if (type != QtFatalMsg || !message.contains("platform plugin")) {
    if (gQtHandler) gQtHandler(type, context, message);
    else std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
    if (type == QtFatalMsg) std::abort();
    return;
  }
  const char* display = std::getenv("DISPLAY");
  std::fflush(stdout);
  std::fprintf(stderr, "%s: cannot open a window: ", gDisplayTool);
  if (display && display[0]) std::fprintf(stderr, "no display answers at DISPLAY=%s", display);
  else std::fprintf(stderr, "no display (DISPLAY is not set)");
  std::fprintf(stderr, "; run it on a desktop or under Xvfb%s\n",
               gRunsOffscreen ? ", or with QT_QPA_PLATFORM=offscreen to run it without a window" : "");
  std::fflush(stderr);
  std::_Exit(1);
}

// `tool` names the tool in the line; `runsOffscreen`: the tool finishes its work unseen.
inline void exitWithoutDisplay(const char* tool, bool runsOffscreen) {
  gDisplayTool = tool;
  gRunsOffscreen = runsOffscreen;
  gQtHandler = qInstallMessageHandler(sayNoDisplay);
}

}  // namespace mvs::tools
