// The windowed tools without a display. Qt, asked for a window where none can show, prints its
// own lines (the X connection that failed, then a hint to reinstall it) and aborts. Called before
// the tool makes its QApplication, openWindowCheck() asks first, as Qt's platform plugin would,
// and turns a run that cannot show a window into one line that says what is needed (and, for a
// tool that can do its work unseen, that QT_QPA_PLATFORM=offscreen runs it without a window),
// and exit status 1. A platform it cannot judge is left to Qt, whose end is turned into the same
// line.
#pragma once

#include <QtGlobal>
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/common/run_folder.h"

namespace mvs::tools {

inline const char* gDisplayTool = "";
inline bool gRunsOffscreen = false;
inline QtMessageHandler gQtHandler = nullptr;
inline RunFolder* gDisplayRunFolder = nullptr;

inline void sayNoDisplay() {
  const char* display = std::getenv("DISPLAY");
  std::fflush(stdout);
  std::fprintf(stderr, "%s: cannot open a window: ", gDisplayTool);
  if (display && display[0]) std::fprintf(stderr, "no display answers at DISPLAY=%s", display);
  else std::fprintf(stderr, "no display (DISPLAY is not set)");
  std::fprintf(stderr, "; run it on a desktop or under Xvfb%s\n",
               gRunsOffscreen ? ", or with QT_QPA_PLATFORM=offscreen to run it without a window" : "");
  std::fflush(stderr);
}

// Qt's end when its platform plugin could not start, which the check below did not foresee.
inline void endWithoutPlatform(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtFatalMsg || !message.contains("platform plugin")) {
    if (gQtHandler) gQtHandler(type, context, message);
    else std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
    if (type == QtFatalMsg) std::abort();
    return;
  }
  sayNoDisplay();
  if (gDisplayRunFolder) gDisplayRunFolder->removeNow();
  std::_Exit(1);
}

// Whether an X server answers at $DISPLAY, asked through libxcb as Qt's xcb plugin asks it; true
// when libxcb cannot be loaded (Qt then says why itself).
inline bool xDisplayAnswers() {
  void* xcb = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!xcb) return true;
  using Connect = void* (*)(const char*, int*);
  using HasError = int (*)(void*);
  using Disconnect = void (*)(void*);
  auto connect = reinterpret_cast<Connect>(::dlsym(xcb, "xcb_connect"));
  auto hasError = reinterpret_cast<HasError>(::dlsym(xcb, "xcb_connection_has_error"));
  auto disconnect = reinterpret_cast<Disconnect>(::dlsym(xcb, "xcb_disconnect"));
  bool answers = true;
  if (connect && hasError && disconnect) {
    void* connection = connect(nullptr, nullptr);
    answers = connection && hasError(connection) == 0;
    if (connection) disconnect(connection);  // a failed connection is freed the same way
  }
  ::dlclose(xcb);
  return answers;
}

// The platforms Qt tries, in order: $QT_QPA_PLATFORM's list, else Wayland first in a Wayland
// session and then X. Each without its options ("xcb:..." is xcb).
inline std::vector<std::string> qtPlatforms() {
  std::vector<std::string> names;
  const char* asked = std::getenv("QT_QPA_PLATFORM");
  std::string list = asked && asked[0] ? asked : "";
  if (list.empty()) {
    const char* session = std::getenv("XDG_SESSION_TYPE");
    list = session && std::strcmp(session, "wayland") == 0 ? "wayland;xcb" : "xcb";
  }
  size_t from = 0;
  while (from <= list.size()) {
    const size_t end = std::min(list.find(';', from), list.size());
    std::string name = list.substr(from, end - from);
    name = name.substr(0, name.find(':'));
    if (!name.empty()) names.push_back(name);
    from = end + 1;
  }
  return names;
}

// Before the tool makes its QApplication: -1 when a window can open (or the tool, `runsOffscreen`,
// does its work unseen under QT_QPA_PLATFORM=offscreen), else the exit status after one line on
// standard error. `withoutWindow`, when given, tells how to get the tool's work without a window.
// `runFolder`, when given, is taken away on the exit Qt might still force.
inline int openWindowCheck(const char* tool, bool runsOffscreen, const char* withoutWindow = nullptr,
                           RunFolder* runFolder = nullptr) {
  gDisplayTool = tool;
  gRunsOffscreen = runsOffscreen;
  gDisplayRunFolder = runFolder;
  gQtHandler = qInstallMessageHandler(endWithoutPlatform);
  for (const std::string& platform : qtPlatforms()) {
    if (platform == "xcb") {
      if (xDisplayAnswers()) return -1;
      continue;  // Qt goes on to the next platform, if any
    }
    if (platform == "wayland" || platform.rfind("wayland-", 0) == 0) {
      const char* wayland = std::getenv("WAYLAND_DISPLAY");
      if (wayland && wayland[0]) return -1;  // Qt judges it
      continue;
    }
    if (platform == "offscreen" || platform == "minimal") {
      if (runsOffscreen) return -1;
      std::fflush(stdout);
      std::fprintf(stderr, "%s: cannot open a window: QT_QPA_PLATFORM=%s shows none; unset it and run on a desktop or "
                   "under Xvfb%s%s\n", tool, platform.c_str(), withoutWindow ? ", or " : "",
                   withoutWindow ? withoutWindow : "");
      return 1;
    }
    return -1;  // another platform: Qt judges it
  }
  sayNoDisplay();
  return 1;
}

}  // namespace mvs::tools
