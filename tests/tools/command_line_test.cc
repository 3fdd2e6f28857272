// The tools and scripts as a user meets them on the command line: --help prints the usage on
// standard output and exits 0; an option a tool does not know, or a wrong count of arguments,
// prints the usage on standard error and exits 2; a run that cannot do its work says why on
// standard error and exits non-zero. None of these runs leaves anything in the working folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#if MVS_HAVE_XCB
#include <xcb/xcb.h>
#endif

#include "testsupport/ffprobe.h"
#include "testsupport/photos.h"
#include "testsupport/temp_dir.h"

namespace mvs::test {
namespace {

namespace fs = std::filesystem;

// The leak sanitizer's note of the suppressions it used is none of a tool's output.
const bool kQuietSuppressions = [] {
  const char* now = std::getenv("LSAN_OPTIONS");
  ::setenv("LSAN_OPTIONS", ((now && now[0] ? std::string(now) + ":" : "") + "print_suppressions=0").c_str(), 1);
  return true;
}();

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A program of the build's tools folder, or a script of the source tree ("scripts/...",
// "tools/demo/...").
std::string programPath(const std::string& name) {
  return name.find('/') != std::string::npos ? std::string(MVS_SOURCE_DIR) + "/" + name
                                             : std::string(MVS_TOOLS_DIR) + "/" + name;
}

struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs the program with `args` (shell words) in `folder`, under `env` (env(1)'s words) when
// given; one that hangs is ended and fails.
Ran runIn(const std::string& folder, const std::string& program, const std::string& args, const std::string& env = "") {
  TempDir logs("mvs-tool-output");
  Ran r;
  run("cd " + quoted(folder) + " && " + (env.empty() ? "" : "env " + env + " ") + "timeout -k 10 300 " +
          quoted(programPath(program)) + " " + args + " >" + quoted(logs.file("out")) + " 2>" + quoted(logs.file("err")),
      &r.status);
  r.out = readFile(logs.file("out"));
  r.err = readFile(logs.file("err"));
  return r;
}

std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  return names;
}

struct Case {
  const char* program;
  const char* args;
  int status;
  bool onStdout;     // where `says` shows: standard output, else standard error
  const char* says;  // a part of what the run prints there
};

// Each runs in a fresh folder holding only the file "blocker", so "blocker/x" cannot be made.
const Case kCases[] = {
    // --help: the usage, on standard output.
    {"render_screens", "--help", 0, true, "usage: render_screens FOLDER"},
    {"mvs_render_cards", "--help", 0, true, "usage: mvs_render_cards"},
    {"mvs_card_verdicts", "-h", 0, true, "usage: [MVS_VERDICT_FACE_ONLY=1] mvs_card_verdicts"},
    {"card_camera_images", "--help", 0, true, "usage: card_camera_images OUTPUT.cc"},
    {"bundle_images", "--help", 0, true, "usage: bundle_images FOLDER"},
    {"cascade_convert", "--help", 0, true, "usage: cascade_convert"},
    {"make_face_video", "--help", 0, true, "usage: make_face_video"},
    {"ufa_pack", "--help", 0, true, "usage: ufa_pack weights"},
    {"ufa_classify", "--help", 0, true, "usage: ufa_classify"},
    {"clip_check", "--help", 0, true, "usage: clip_check"},
    {"test_service", "--help", 0, true, "usage: test_service"},
    {"mvs_demo", "--help", 0, true, "usage: mvs_demo"},
    {"liveness_demo", "--help", 0, true, "usage: liveness_demo"},
    {"card_camera_demo", "--help", 0, true, "usage: card_camera_demo [face|badge]"},
    {"face_verify_demo", "--help", 0, true, "usage: face_verify_demo"},
    {"scripts/fetch_photos", "--help", 0, true, "usage: scripts/fetch_photos"},
    {"scripts/install_check", "--help", 0, true, "usage: scripts/install_check"},
    {"tools/demo/with_test_service.sh", "--help", 0, true, "usage: with_test_service.sh TEST_SERVICE MVS_DEMO"},
    {"tools/face_verify_demo/with_test_service.sh", "-h", 0, true,
     "usage: with_test_service.sh TEST_SERVICE FACE_VERIFY_DEMO"},
    // An option the tool does not know, or a wrong count of arguments: the usage, on standard error.
    {"render_screens", "--frobnicate", 2, false, "usage: render_screens FOLDER"},
    {"render_screens", "", 2, false, "usage: render_screens"},
    {"render_screens", "one two", 2, false, "usage: render_screens"},
    {"render_screens", "--window", 2, false, "usage: render_screens"},
    {"mvs_render_cards", "--out x", 2, false, "usage: mvs_render_cards"},
    {"mvs_render_cards", "a b c", 2, false, "usage: mvs_render_cards"},
    {"mvs_card_verdicts", "--grid", 2, false, "usage: [MVS_VERDICT_FACE_ONLY=1] mvs_card_verdicts"},
    {"card_camera_images", "", 2, false, "usage: card_camera_images OUTPUT.cc"},
    {"bundle_images", "--out", 2, false, "usage: bundle_images"},
    {"cascade_convert", "a b", 2, false, "usage: cascade_convert"},
    {"make_face_video", "", 2, false, "usage: make_face_video"},
    {"ufa_pack", "", 2, false, "usage: ufa_pack"},
    {"ufa_pack", "pack", 2, false, "usage: ufa_pack"},
    {"ufa_pack", "payload --definitions x", 2, false, "unknown option --definitions"},
    {"ufa_classify", "a b", 2, false, "usage: ufa_classify"},
    {"clip_check", "--eyes", 2, false, "usage: clip_check"},
    {"clip_check", "--actions 4 clip.mp4", 2, false, "--actions takes 1, 2 and 3"},
    {"test_service", "--port http", 2, false, "--port takes a port number, not http"},
    {"test_service", "--controll", 2, false, "usage: test_service"},
    {"test_service", "--control-port 9", 2, false, "test_service: --control-port needs --control"},
    {"mvs_demo", "--servce x", 2, false, "usage: mvs_demo"},
    {"liveness_demo", "--camera", 2, false, "usage: liveness_demo"},
    {"card_camera_demo", "sideways", 2, false, "usage: card_camera_demo"},
    {"face_verify_demo", "--type", 2, false, "usage: face_verify_demo"},
    {"scripts/fetch_photos", "--into x", 2, false, "usage: scripts/fetch_photos"},
    {"scripts/install_check", "a b", 2, false, "usage: scripts/install_check"},
    {"tools/demo/with_test_service.sh", "test_service", 2, false, "usage: with_test_service.sh"},
    {"tools/face_verify_demo/with_test_service.sh", "", 2, false, "usage: with_test_service.sh"},
    // Runs that cannot do their work say why.
    {"render_screens", "--window no-such-state", 1, false, "no screen state no-such-state"},
    {"render_screens", "blocker/out", 1, false, "render_screens: cannot make blocker/out: Not a directory\n"},
    {"bundle_images", "blocker/out", 1, false, "bundle_images: cannot make blocker/out: Not a directory\n"},
    {"mvs_render_cards", "no-photos", 1, false, "cannot read no-photos/"},
    {"mvs_card_verdicts", "no-photos", 1, false, "cannot read no-photos/"},
    {"card_camera_images", "blocker/out.cc", 1, false, "card_camera_images: cannot write blocker/out.cc: Not a directory\n"},
    // A write that fails after the output was asked about is named with its reason too.
    {"card_camera_images", "/dev/full", 1, false, "card_camera_images: cannot write /dev/full: No space left on device\n"},
    {"ufa_pack",
     "definition --key 000102030405060708090a0b0c0d0e0f --definition " MVS_SOURCE_DIR
     "/src/face_analysis/models/align.txt --out /dev/full",
     1, false, "ufa_pack: cannot write /dev/full: No space left on device\n"},
    {"clip_check", "--eyes blocker/eyes clip.mp4", 1, false, "clip_check: cannot read the video of clip.mp4\n"},
    {"scripts/install_check", "no-build", 1, false, "no-build is not a configured build folder"},
    // Every output asked about before anything is written, a new secret file included.
    {"test_service", "--request-log blocker/log", 1, false, "test_service: cannot write blocker/log: Not a directory\n"},
    {"test_service", "--app-secret-file secret --ca-out blocker/ca.pem", 1, false,
     "test_service: cannot write blocker/ca.pem: Not a directory\n"},
    {"test_service", "--app-secret-file secret --ca-out ca.pem --sm2-ca-out blocker/sm2-ca.pem", 1, false,
     "test_service: cannot write blocker/sm2-ca.pem: Not a directory\n"},
    {"test_service", "--app-secret-file /dev/null", 1, false,
     "test_service: the secret file /dev/null is empty (its first line is the application secret)"},
    {"test_service", "--app-secret-file blocker/secret", 1, false,
     "test_service: cannot read the secret file blocker/secret: Not a directory"},
    // An output that cannot be written is refused before the work that would fill it.
    {"ufa_pack", "definition --key 000102030405060708090a0b0c0d0e0f --definition none.txt --out blocker/out", 1,
     false, "ufa_pack: cannot write blocker/out: Not a directory"},
    {"ufa_classify", "no-bundle no-photos blocker/head.f32", 1, false,
     "ufa_classify: cannot write blocker/head.f32: Not a directory"},
};

struct EnvCase {
  const char* env;
  Case run;
};

// Runs whose environment cannot serve them. The windowed tools without a display meet xcb, as on
// a desktop, with no X server there.
const EnvCase kEnvCases[] = {
    {"-u WAYLAND_DISPLAY DISPLAY=:99999 QT_QPA_PLATFORM=xcb",
     {"render_screens", "--window pin-popup-tip", 1, false,
      "render_screens: cannot open a window: no display answers at DISPLAY=:99999; run it on a desktop or under Xvfb\n"}},
    {"-u WAYLAND_DISPLAY DISPLAY=:99999 QT_QPA_PLATFORM=xcb",
     {"liveness_demo", "", 1, false,
      "liveness_demo: cannot open a window: no display answers at DISPLAY=:99999; run it on a desktop or under "
      "Xvfb\n"}},
    {"-u WAYLAND_DISPLAY -u DISPLAY QT_QPA_PLATFORM=xcb",
     {"card_camera_demo", "", 1, false,
      "card_camera_demo: cannot open a window: no display (DISPLAY is not set); run it on a desktop or under Xvfb, or "
      "with QT_QPA_PLATFORM=offscreen to run it without a window\n"}},
    {"-u WAYLAND_DISPLAY DISPLAY=:99999 QT_QPA_PLATFORM=xcb MVS_DEMO_CONTROL_TOKEN=t",
     {"face_verify_demo", "--face-url https://127.0.0.1:9 --ca ca.pem --control https://127.0.0.1:9", 1, false,
      "face_verify_demo: cannot open a window: no display answers at DISPLAY=:99999; run it on a desktop or under "
      "Xvfb\n"}},
    // No window shows offscreen: a tool that waits for what is done in its window says so at once.
    {"QT_QPA_PLATFORM=offscreen",
     {"render_screens", "--window pin-popup-tip", 1, false,
      "render_screens: cannot open a window: QT_QPA_PLATFORM=offscreen shows none; unset it and run on a desktop or "
      "under Xvfb, or write the pictures with render_screens FOLDER\n"}},
    {"QT_QPA_PLATFORM=offscreen MVS_DEMO_CONTROL_TOKEN=t",
     {"face_verify_demo", "--face-url https://127.0.0.1:9 --ca ca.pem --control https://127.0.0.1:9", 1, false,
      "face_verify_demo: cannot open a window: QT_QPA_PLATFORM=offscreen shows none; unset it and run on a desktop "
      "or under Xvfb\n"}},
    {"TMPDIR=blocker/tmp QT_QPA_PLATFORM=offscreen",
     {"liveness_demo", "", 1, false,
      "liveness_demo: cannot make this run's folder in blocker/tmp ($TMPDIR): Not a directory\n"}},
    // Qt's runtime folder goes into the run's folder: a TMPDIR that cannot hold one is named.
    {"-u XDG_RUNTIME_DIR TMPDIR=blocker/tmp",
     {"render_screens", "pictures", 1, false,
      "render_screens: cannot make this run's folder in blocker/tmp ($TMPDIR): Not a directory\n"}},
    // The demo's data root and screens folder are asked about before the walk.
    {"MVS_DEMO_DATA_ROOT=blocker",
     {"tools/demo/with_test_service.sh", MVS_TOOLS_DIR "/test_service " MVS_TOOLS_DIR "/mvs_demo", 1, false,
      "/blocker as the data root: Not a directory\n"}},
    {"MVS_DEMO_DATA_ROOT=blocker/data",
     {"tools/demo/with_test_service.sh", MVS_TOOLS_DIR "/test_service " MVS_TOOLS_DIR "/mvs_demo", 1, false,
      "/blocker/data as the data root: Not a directory\n"}},
    {"MVS_KEYCHAIN=files",
     {"tools/demo/with_test_service.sh", MVS_TOOLS_DIR "/test_service " MVS_TOOLS_DIR "/mvs_demo --screens blocker/x",
      1, false, "mvs_demo: cannot make blocker/x: Not a directory\n"}},
    {"MVS_DEMO_CONTROL_TOKEN=t",
     {"mvs_demo",
      "--service https://127.0.0.1:9 --ca missing.pem --app-id a --app-secret-file blocker --control https://127.0.0.1:9",
      1, false, "mvs_demo: cannot read the CA file missing.pem"}},
};

struct Outcome {
  Ran ran;
  std::vector<std::string> left;  // what the working folder holds afterwards
};

Outcome runCase(const EnvCase& c) {
  TempDir folder("mvs-tool-run");
  writeFile(folder.file("blocker"), "a file, not a folder\n");
  Outcome o;
  o.ran = runIn(folder.path(), c.run.program, c.run.args, c.env);
  o.left = entries(folder.path());
  return o;
}

// Runs the cases a few at a time (most of each run is the program's start-up) and checks each;
// with `oneLine`, what a failed run prints on standard error is its one line and nothing more.
void expectAnswered(const std::vector<EnvCase>& cases, bool oneLine = false) {
  std::vector<std::future<Outcome>> runs;
  for (size_t i = 0; i < cases.size(); ++i) {
    if (i >= 4) runs[i - 4].wait();
    runs.push_back(std::async(std::launch::async, runCase, std::cref(cases[i])));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i].run;
    SCOPED_TRACE(std::string(cases[i].env) + " " + c.program + " " + c.args);
    ASSERT_TRUE(fs::exists(programPath(c.program))) << "not built";
    const Outcome o = runs[i].get();
    const Ran& r = o.ran;
    EXPECT_EQ(r.status, c.status) << "stdout:\n" << r.out << "stderr:\n" << r.err;
    const std::string& said = c.onStdout ? r.out : r.err;
    EXPECT_NE(said.find(c.says), std::string::npos) << "stdout:\n" << r.out << "stderr:\n" << r.err;
    if (c.onStdout) {
      EXPECT_EQ(r.err, "");
    } else if (oneLine) {
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "more than one line:\n" << r.err;
    }
    EXPECT_EQ(o.left, std::vector<std::string>{"blocker"}) << "left behind in the working folder";
  }
}

TEST(ToolsCommandLine, HelpUnknownOptionsAndImpossibleRunsAreAnsweredOnTheRightStream) {
  std::vector<EnvCase> cases;
  for (const Case& c : kCases) cases.push_back({"", c});
  expectAnswered(cases);
}

TEST(ToolsCommandLine, RunsTheEnvironmentCannotServeSayWhatIsMissing) {
  expectAnswered({std::begin(kEnvCases), std::end(kEnvCases)}, true);
}

// A tool that writes files says what it wrote, and where, and nothing else: a tool that starts
// Qt without XDG_RUNTIME_DIR gives it a runtime folder of the run's own (Qt says nothing then),
// gone at the end.
TEST(ToolsCommandLine, RunsThatWriteSayWhatTheyWrote) {
  const std::string definition = std::string(MVS_SOURCE_DIR) + "/src/face_analysis/models/align.txt";
  const struct {
    std::string program;
    std::string args;
    std::string says;     // on standard output
    std::string written;  // a file the run wrote
  } cases[] = {
      {"bundle_images", "out", "bundle_images: 11 pictures written to out\n", "out/ding_back.png"},
      {"card_camera_images", "buttons.cc",
       "card_camera_images: the close and shutter button pictures written to buttons.cc\n", "buttons.cc"},
      {"ufa_pack", "definition --key 000102030405060708090a0b0c0d0e0f --definition " + quoted(definition) +
                       " --out align.enc",
       "ufa_pack: align.enc written (", "align.enc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + c.args);
    TempDir folder("mvs-tool-run");
    fs::create_directories(folder.file("tmp"));
    const Ran r = runIn(folder.path(), c.program, c.args,
                        "-u XDG_RUNTIME_DIR TMPDIR=" + quoted(folder.file("tmp")) + " QT_QPA_PLATFORM=offscreen");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind(c.says, 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(fs::exists(folder.file(c.written)));
    EXPECT_TRUE(entries(folder.file("tmp")).empty()) << "left in TMPDIR";
  }
}

// cascade_convert writes the bundle's files and the header together or not at all: each output is
// asked about before the conversion, a missing bundle folder is named as missing, and a whole
// run names every file it wrote with its folder.
TEST(ToolsCommandLine, CascadeConvertRefusesBeforeWritingAnyAndNamesWhatItWrote) {
  const std::string cascades = "/usr/share/opencv4/haarcascades";
  if (!fs::exists(cascades + "/haarcascade_profileface.xml")) GTEST_SKIP() << "no opencv-data (scripts/deps)";
  const struct {
    const char* args;  // after the cascades folder
    const char* says;  // on standard error
  } refused[] = {
      {"bundle blocker/tables.h", "cascade_convert: cannot write blocker/tables.h: Not a directory\n"},
      {"bundle missing/tables.h", "cascade_convert: cannot write missing/tables.h: the folder missing does not exist\n"},
      {"no-bundle tables.h", "cascade_convert: the bundle folder no-bundle does not exist\n"},
      {"blocker tables.h", "cascade_convert: the bundle folder blocker is not a folder\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.args);
    TempDir folder("mvs-tool-run");
    writeFile(folder.file("blocker"), "a file, not a folder\n");
    fs::create_directories(folder.file("bundle"));
    const Ran r = runIn(folder.path(), "cascade_convert", quoted(cascades) + " " + c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.says);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(entries(folder.file("bundle")).empty()) << "the bundle changed";
    EXPECT_FALSE(fs::exists(folder.file("tables.h")));
  }

  TempDir folder("mvs-tool-run");
  fs::create_directories(folder.file("bundle"));
  const Ran r = runIn(folder.path(), "cascade_convert", quoted(cascades) + " bundle tables.h");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const std::string& name : entries(folder.file("bundle"))) {
    const std::string line = "cascade_convert: bundle/" + name + " written (" +
                             std::to_string(fs::file_size(folder.file("bundle/" + name))) + " bytes)\n";
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  }
  EXPECT_EQ(entries(folder.file("bundle")).size(), 4u);
  EXPECT_NE(r.out.find("cascade_convert: tables.h written ("), std::string::npos) << r.out;
  EXPECT_NE(readFile(folder.file("tables.h")).find("namespace mvs::cascade_tables"), std::string::npos);
}

// Every tool that links Qt's GUI library gives Qt a runtime folder of the run's own when
// XDG_RUNTIME_DIR is not set (through tools/common/run_folder.h), so Qt neither warns nor leaves a
// folder in TMPDIR; mvs_render_cards, which draws its cards with Qt and no window, is run so
// (mvs_card_verdicts draws the same cards the same way, over a grid that takes a while).
TEST(ToolsCommandLine, EveryToolThatStartsQtGivesItARuntimeFolderOfTheRun) {
  int linkingQt = 0;
  for (const auto& e : fs::directory_iterator(MVS_TOOLS_DIR)) {
    if (!e.is_regular_file() || (e.status().permissions() & fs::perms::owner_exec) == fs::perms::none) continue;
    const std::string tool = e.path().filename().string();
    if (run("readelf -d " + quoted(e.path().string()) + " 2>/dev/null").find("libQt6Gui") == std::string::npos)
      continue;
    ++linkingQt;
    // The tool's folder: its name without the project's prefix (mvs_demo's is tools/demo).
    const std::string folder = tool.rfind("mvs_", 0) == 0 ? tool.substr(4) : tool;
    const std::string source = readFile(std::string(MVS_SOURCE_DIR) + "/tools/" + folder + "/main.cc");
    EXPECT_TRUE(source.find("forQtRuntime") != std::string::npos || source.find("holdQtRuntime") != std::string::npos)
        << tool << " starts Qt without a runtime folder of the run's own";
  }
  EXPECT_GE(linkingQt, 5);

  MVS_SKIP_WITHOUT_PHOTOS();
  TempDir folder("mvs-tool-run");
  fs::create_directories(folder.file("tmp"));
  const Ran r = runIn(folder.path(), "mvs_render_cards", quoted(photoDir()) + " cards",
                      "-u XDG_RUNTIME_DIR TMPDIR=" + quoted(folder.file("tmp")));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(entries(folder.file("tmp")).empty()) << "left in TMPDIR";
}

// A tool stopped by a signal takes its run's folder away from inside the signal handler, which may
// run inside the allocator: a fork there waits for the allocator's locks for good, so the handler
// makes its child with _Fork, and no tool forks otherwise.
TEST(ToolsCommandLine, NoToolForksWhereASignalCouldHangIt) {
  int sources = 0;
  for (const auto& e : fs::recursive_directory_iterator(std::string(MVS_SOURCE_DIR) + "/tools")) {
    const std::string ext = e.path().extension().string();
    if (!e.is_regular_file() || (ext != ".cc" && ext != ".h")) continue;
    ++sources;
    const std::string text = readFile(e.path().string());
    for (size_t at = text.find("fork("); at != std::string::npos; at = text.find("fork(", at + 1))
      EXPECT_TRUE(at >= 1 && text[at - 1] == '_') << e.path() << " calls fork()";
  }
  EXPECT_GT(sources, 20);
}

// The README's host snippet names the headers its calls need, those of the host it is taken from,
// and says at start, as that host does, when the package's resources are not where the host found
// them (the package moved since the host was configured): its screens would show without pictures.
TEST(ToolsCommandLine, TheReadmesHostSnippetNamesItsIncludesAndChecksItsResources) {
  const std::string readme = readFile(std::string(MVS_SOURCE_DIR) + "/README.md");
  const std::string host = readFile(std::string(MVS_SOURCE_DIR) + "/tests/install_consumer/first_screen.cc");
  const size_t snippet = readme.find("```cpp\n", readme.find("## Using the installed package"));
  ASSERT_NE(snippet, std::string::npos);
  const std::string code = readme.substr(snippet, readme.find("```\n", snippet + 7) - snippet);
  int includes = 0;
  for (size_t at = host.find("#include "); at != std::string::npos; at = host.find("#include ", at + 1)) {
    const std::string line = host.substr(at, host.find('\n', at) - at);
    if (line.find("<cstdio>") != std::string::npos || line.find("<memory>") != std::string::npos ||
        line.find("<string>") != std::string::npos)
      continue;  // the standard library's
    ++includes;
    EXPECT_NE(code.find(line + "\n"), std::string::npos) << line << " is not in the README's snippet";
  }
  EXPECT_EQ(includes, 11);
  const std::string check =
      "if (std::string problem = mvs::platform::resourceRootProblem({\"MVSignature.bundle\"}); !problem.empty())";
  const std::string say = "std::fprintf(stderr, \"%s\\n\", problem.c_str());";
  EXPECT_NE(code.find(check + "\n  " + say + "\n"), std::string::npos) << "the README's snippet does not check its resources";
  EXPECT_NE(host.find("  " + check + "\n    " + say + "\n"), std::string::npos) << "first_screen.cc does not";
}

// The Qt front end's benchmark runs clean whole: each row lets go of what it started, so the
// camera rows' liveness check is no longer under way when the liveness success row starts its own.
TEST(ToolsCommandLine, TheQtBenchmarkRunsEveryRowClean) {
  const std::string bench = std::string(MVS_BENCH_DIR) + "/ui_qt_bench";
  if (!fs::exists(bench)) GTEST_SKIP() << "the benchmarks are not built (-DMVS_BUILD_BENCH=ON)";
  MVS_SKIP_WITHOUT_PHOTOS();
  TempDir folder("mvs-tool-run");
  int status = -1;
  const std::string out =
      run("cd " + quoted(folder.path()) + " && env QT_QPA_PLATFORM=offscreen MVS_TEST_PHOTOS=" +
              quoted(photoDir()) + " " + quoted(bench) +
              " --benchmark_filter='BM_CameraFrameFullRender|BM_CameraScreenAt30fps|camera running' 2>&1",
          &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out.find("ERROR OCCURRED"), std::string::npos) << out;
  for (const char* row : {"BM_CameraFrameFullRender", "BM_CameraScreenAt30fps", "liveness success, camera running"})
    EXPECT_NE(out.find(row), std::string::npos) << out;
}

// A relative folder given to a script is the one where the user runs it, not the repository's.
TEST(ToolsCommandLine, ScriptsTakeRelativeFoldersFromWhereTheyRun) {
  TempDir folder("mvs-tool-run");
  // A photo cache of the first kind, its photos without colour profiles: only stamped again.
  fs::create_directories(folder.file("photos"));
  writeFile(folder.file("photos/.complete-v1"), "");
  int status = -1;
  run("ffmpeg -v error -nostdin -f lavfi -i color=c=gray:s=8x8 -frames:v 1 -update 1 " + quoted(folder.file("photos/grey.png")) +
          " 2>&1",
      &status);
  ASSERT_EQ(status, 0) << "ffmpeg cannot make a picture";
  Ran r = runIn(folder.path(), "scripts/fetch_photos", "photos");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "scripts/fetch_photos: colour profiles left out of the photos in photos\n");
  EXPECT_TRUE(fs::exists(folder.file("photos/.complete-v2")));
  r = runIn(folder.path(), "scripts/fetch_photos", "photos");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "scripts/fetch_photos: the photos are already in photos\n");

  // A build folder here is installed from here (this one is only configured in name).
  fs::create_directories(folder.file("build"));
  writeFile(folder.file("build/cmake_install.cmake"), "message(FATAL_ERROR \"not a build\")\n");
  r = runIn(folder.path(), "scripts/install_check", "build");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not a build"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("install_check: install failed"), std::string::npos) << r.err;
}

// Starts `program` in `folder` as a terminal does (Ctrl-C reaches it), its output in folder/out
// and folder/err; its process id. `env` holds NAME=VALUE words set for the run, and bare names of
// variables it runs without; with `ownGroup` the run is a process group of its own, as a shell
// puts a command it starts, so a signal sent to the group reaches every process of it. With
// `stopsIgnored` it starts with SIGINT and SIGQUIT ignored, as a script's background job does.
pid_t startIn(const std::string& folder, const std::string& program, const std::vector<std::string>& args,
              const std::vector<std::string>& env = {}, bool ownGroup = false, bool stopsIgnored = false) {
  std::vector<std::string> environment;
  auto named = [](const std::string& word, const std::string& name) {
    return word.compare(0, name.size(), name) == 0 && (word.size() == name.size() || word[name.size()] == '=');
  };
  for (char** e = environ; *e; ++e) {
    bool replaced = false;
    for (const auto& w : env) replaced = replaced || named(*e, w.substr(0, w.find('=')));
    if (!replaced) environment.push_back(*e);
  }
  for (const auto& w : env)
    if (w.find('=') != std::string::npos) environment.push_back(w);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string path = programPath(program);
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (ownGroup) ::setpgid(0, 0);
    if (::chdir(folder.c_str()) != 0) ::_exit(127);
    ::dup2(::open("out", O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
    ::dup2(::open("err", O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(signal, SIG_DFL);
    if (stopsIgnored) {
      ::signal(SIGINT, SIG_IGN);
      ::signal(SIGQUIT, SIG_IGN);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  if (ownGroup) ::setpgid(pid, pid);
  return pid;
}

// Whether a file whose name ends in `suffix` is anywhere under `folder`.
bool holdsFileEndingIn(const std::string& folder, const std::string& suffix) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      return true;
  }
  return false;
}

// Until `done` holds, looking every tenth of a second for at most `limit`.
bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; !done();) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// make_face_video looks for its photos before it makes anything, and a video appears in the
// output folder only whole and with its sidecar: a run stopped by Ctrl-C while it encodes leaves
// nothing there.
TEST(ToolsCommandLine, MakeFaceVideoLeavesOnlyWholeVideosWithTheirSidecars) {
  MVS_SKIP_WITHOUT_PHOTOS();
  TempDir folder("mvs-tool-run");
  writeFile(folder.file("blocker"), "a file, not a folder\n");
  fs::create_directories(folder.file("no-photos"));
  Ran r = runIn(folder.path(), "make_face_video", "videos no-photos");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "make_face_video: cannot read no-photos/astronaut.png (run scripts/fetch_photos)\n");
  EXPECT_FALSE(fs::exists(folder.file("videos"))) << "made the output folder";
  r = runIn(folder.path(), "make_face_video", "blocker/out " + quoted(photoDir()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("make_face_video: cannot make blocker/out", 0), 0u) << r.err;

  fs::create_directories(folder.file("stopped"));
  const pid_t pid = startIn(folder.file("stopped"), "make_face_video", {"videos", photoDir()});
  const bool encoding = waitFor([&] { return holdsFileEndingIn(folder.file("stopped/videos"), ".mp4"); },
                                std::chrono::seconds(120));
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(encoding) << readFile(folder.file("stopped/err"));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << readFile(folder.file("stopped/err"));
  for (const std::string& name : entries(folder.file("stopped/videos"))) {
    SCOPED_TRACE(name);
    const fs::path file(name);
    ASSERT_TRUE(file.extension() == ".mp4" || file.extension() == ".json") << "left behind";
    EXPECT_TRUE(fs::exists(folder.file("stopped/videos/" + file.stem().string() +
                                       (file.extension() == ".mp4" ? ".json" : ".mp4"))))
        << "without its pair";
  }

  r = runIn(folder.path(), "make_face_video", "videos " + quoted(photoDir()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(entries(folder.file("videos")).size(), 4u);
  for (const std::string stem : {"astronaut", "grace_hopper"}) {
    EXPECT_NE(r.out.find("make_face_video: videos/" + stem + ".mp4 ("), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("and videos/" + stem + ".json written\n"), std::string::npos) << r.out;
    EXPECT_TRUE(decodesCleanly(folder.file("videos/" + stem + ".mp4")));
  }
}

TEST(ToolsCommandLine, RenderCardsMakesAMissingOutputFolder) {
  MVS_SKIP_WITHOUT_PHOTOS();
  TempDir folder("mvs-tool-run");
  const Ran r = runIn(folder.path(), "mvs_render_cards", quoted(photoDir()) + " new/cards");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(entries(folder.file("new/cards")).size(), 32u);
  EXPECT_NE(r.out.find("32 cards and frames written to new/cards"), std::string::npos) << r.out;
}

// The tools that write many files ask about the photos, the folder and every file before the
// first is written: a run that cannot finish leaves the folder as it was (the last file of each
// run is a folder here).
TEST(ToolsCommandLine, ManyFileToolsRefuseBeforeTheFirstFile) {
  MVS_SKIP_WITHOUT_PHOTOS();
  const std::string photos = quoted(photoDir());
  const struct {
    std::string program, args;
    std::string blocked;  // made a folder first, where the run would write a file
    std::string says;     // standard error
  } cases[] = {
      {"mvs_render_cards", "no-photos out", "", "mvs_render_cards: cannot read no-photos/"},
      {"mvs_render_cards", photos + " blocker/out", "", "mvs_render_cards: cannot make blocker/out: Not a directory\n"},
      {"mvs_render_cards", photos + " out", "out/card1_back_frame_desk.png",
       "mvs_render_cards: cannot write out/card1_back_frame_desk.png: Is a directory\n"},
      {"bundle_images", "out", "out/merq_arrow_gray.png",
       "bundle_images: cannot write out/merq_arrow_gray.png: Is a directory\n"},
      {"render_screens", "out", "out/index.html", "render_screens: cannot write out/index.html: Is a directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + c.args);
    TempDir folder("mvs-tool-run");
    writeFile(folder.file("blocker"), "a file, not a folder\n");
    if (!c.blocked.empty()) fs::create_directories(folder.file(c.blocked));
    const Ran r = runIn(folder.path(), c.program, c.args, "QT_QPA_PLATFORM=offscreen");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(c.says, 0), 0u) << r.err;
    if (c.blocked.empty()) {
      EXPECT_FALSE(fs::exists(folder.file("out"))) << "made the output folder";
    } else {
      EXPECT_EQ(entries(folder.file("out")), std::vector<std::string>{fs::path(c.blocked).filename().string()})
          << "wrote before the refusal";
    }
  }
}

// A virtual X display (Xvfb) for the windowed tools; none where Xvfb is not installed.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      const std::string fd = std::to_string(fds[1]);
      // Without -noreset the server starts over each time its last client goes: a tool that asks
      // whether a display answers, then opens its window, could meet it in the middle of that.
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-noreset", "-screen", "0", "640x720x24",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // Xvfb writes its display's number once it listens.
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // ":N", or empty without Xvfb.
  const std::string& name() const { return name_; }
  // env(1)'s words that put a tool on this display (after any -u, before any command).
  std::string env() const { return "-u WAYLAND_DISPLAY DISPLAY=" + name_ + " QT_QPA_PLATFORM=xcb"; }
  // The same as startIn's words.
  std::vector<std::string> envWords() const { return {"WAYLAND_DISPLAY", "DISPLAY=" + name_, "QT_QPA_PLATFORM=xcb"}; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

#define MVS_SKIP_WITHOUT_XVFB(display) \
  if ((display).name().empty()) GTEST_SKIP() << "no Xvfb (scripts/deps installs it)"

// A state in a window says what the window shows and how it ends (the window runs until it is
// closed: ended here once it has said so, and it says that it was stopped). Without XDG_RUNTIME_DIR Qt says nothing of its runtime
// folder, which the tool takes away however it ends, a kill included.
TEST(ToolsCommandLine, RenderScreensInAWindowSaysWhatItShowsAndHowItEnds) {
  VirtualDisplay display;
  MVS_SKIP_WITHOUT_XVFB(display);
  TempDir folder("mvs-tool-run");
  fs::create_directories(folder.file("tmp"));
  int status = -1;
  run("cd " + quoted(folder.path()) + " && (env -u XDG_RUNTIME_DIR " + display.env() + " TMPDIR=" +
          quoted(folder.file("tmp")) + " " + quoted(programPath("render_screens")) +
          " --window pin-popup-tip >out 2>err & pid=$!; for i in $(seq 1200); do grep -q 'Close the window' out && "
          "break; kill -0 $pid 2>/dev/null || break; sleep 0.1; done; kill $pid; wait $pid)",
      &status);
  EXPECT_EQ(readFile(folder.file("out")),
            "render_screens: the window shows pin-popup-tip at 375x667 as its picture does, held still; the first "
            "click or key press in it runs the screen on in real time. Close the window to end.\n")
      << readFile(folder.file("err"));
  EXPECT_EQ(readFile(folder.file("err")), "render_screens: stopped by SIGTERM; this run's folder is removed\n");
  EXPECT_TRUE(entries(folder.file("tmp")).empty()) << "left in TMPDIR";
}

// The face demo never records under the default data root, whose records folder the package
// empties at each start: it takes the folder MVS_DEMO_DATA_ROOT names (a relative one from where
// it is run), else one of its own, gone at the end, and says which first.
TEST(ToolsCommandLine, FaceVerifyDemoSaysItsDataRootAndKeepsOutOfTheDefaultOne) {
  MVS_SKIP_WITHOUT_PHOTOS();
  VirtualDisplay display;
  MVS_SKIP_WITHOUT_XVFB(display);
  // No service answers at the control address: the demo ends once its window is up.
  const std::string args = "--face-url https://127.0.0.1:9 --ca ca.pem --control https://127.0.0.1:9";
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "MVS_DEMO_DATA_ROOT=data/demo" : "no MVS_DEMO_DATA_ROOT");
    TempDir folder("mvs-tool-run");
    fs::create_directories(folder.file("tmp"));
    fs::create_directories(folder.file("home"));
    const std::string env = "-u XDG_DATA_HOME -u MVS_DATA_ROOT " + display.env() +
                            " MVS_DEMO_CONTROL_TOKEN=t MVS_TEST_PHOTOS=" + quoted(photoDir()) +
                            " HOME=" + quoted(folder.file("home")) + " TMPDIR=" + quoted(folder.file("tmp")) +
                            (named ? " MVS_DEMO_DATA_ROOT=data/demo" : "");
    const Ran r = runIn(folder.path(), "face_verify_demo", args, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("control listener did not answer"), std::string::npos) << r.err;
    const std::string first = r.out.substr(0, r.out.find('\n'));
    if (named) {
      EXPECT_EQ(first, "data root: " + fs::canonical(folder.path()).string() + "/data/demo ($MVS_DEMO_DATA_ROOT)");
      EXPECT_TRUE(fs::is_directory(folder.file("data/demo")));
    } else {
      EXPECT_EQ(first.rfind("data root: " + folder.file("tmp") + "/face_verify_demo.", 0), 0u) << first;
      EXPECT_NE(first.find("removed at the end"), std::string::npos) << first;
    }
    EXPECT_TRUE(entries(folder.file("tmp")).empty()) << "left in TMPDIR";
    EXPECT_FALSE(fs::exists(folder.file("home/.local/share/mvsignature"))) << "written under the default data root";
  }
}

// The process ids of `parent`'s children that run `name` (their argv[0]'s file name).
std::vector<pid_t> childrenNamed(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid ...", where comm may hold anything.
    const std::string stat = readFile("/proc/" + pid + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent) continue;
    const std::string cmdline = readFile("/proc/" + pid + "/cmdline");
    if (fs::path(cmdline.substr(0, cmdline.find('\0'))).filename() == name) found.push_back(std::stoi(pid));
  }
  return found;
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Whether `child`, a child of this process, has ended (it is left to be waited for).
bool ended(pid_t child) {
  siginfo_t info{};
  return ::waitid(P_PID, id_t(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child;
}

// How `pid`, a child of this process, ended; it is killed when it has not ended within `limit`.
int endOf(pid_t pid, std::chrono::seconds limit) {
  int status = 0;
  if (!waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  return status;
}

std::string howItEnded(int status) {
  return WIFSIGNALED(status) ? std::string("killed by ") + strsignal(WTERMSIG(status))
                             : "exit " + std::to_string(WEXITSTATUS(status));
}

// A stop sent to a demo's wrapper, as a process manager sends one or a terminal sends it as it
// closes or on Ctrl-C, reaches the demo it started: the wrapper hands it on, waits for the demo to
// end and ends as the demo ended, here by the stop; the test service goes too, and nothing is left
// in TMPDIR. The face demo would otherwise wait in its window on a failure page for good. A wrapper
// started with SIGINT ignored (a background job of a script) still hands a Ctrl-C on: without
// that, the test service stopped while the demo ran on to a network failure that never was.
TEST(ToolsStops, AStopSentToADemosWrapperReachesTheDemo) {
  const struct {
    const char* wrapper;
    const char* demo;
    int signal;
    bool terminal;      // sent to the whole process group, as Ctrl-C in a terminal is; else to the wrapper alone
    bool stopsIgnored;  // the wrapper starts with SIGINT and SIGQUIT ignored
  } rows[] = {
      {"tools/demo/with_test_service.sh", "mvs_demo", SIGTERM, false, false},
      {"tools/demo/with_test_service.sh", "mvs_demo", SIGHUP, false, false},
      {"tools/demo/with_test_service.sh", "mvs_demo", SIGINT, true, false},
      {"tools/demo/with_test_service.sh", "mvs_demo", SIGINT, true, true},
      {"tools/demo/with_test_service.sh", "mvs_demo", SIGINT, false, true},
      {"tools/face_verify_demo/with_test_service.sh", "face_verify_demo", SIGTERM, false, false},
      {"tools/face_verify_demo/with_test_service.sh", "face_verify_demo", SIGINT, true, false},
      {"tools/face_verify_demo/with_test_service.sh", "face_verify_demo", SIGINT, true, true},
  };
  VirtualDisplay display;
  int skipped = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.wrapper) + ", " + strsignal(r.signal) + (r.terminal ? " to the group" : "") +
                 (r.stopsIgnored ? ", started with SIGINT ignored" : ""));
    const bool windowed = std::string(r.demo) == "face_verify_demo";
    if (windowed && (display.name().empty() || !havePhotos())) {
      ++skipped;
      continue;
    }
    TempDir folder("mvs-tool-run");
    fs::create_directories(folder.file("tmp"));
    std::vector<std::string> env = {"TMPDIR=" + folder.file("tmp"), "MVS_DEMO_DATA_ROOT"};
    if (windowed) {
      env.insert(env.end(), {"XDG_RUNTIME_DIR", "MVS_TEST_PHOTOS=" + photoDir()});
      for (const auto& w : display.envWords()) env.push_back(w);
    }
    const pid_t wrapper =
        startIn(folder.path(), r.wrapper, {programPath("test_service"), programPath(r.demo)}, env, r.terminal,
                r.stopsIgnored);
    pid_t service = -1, demo = -1;
    waitFor(
        [&] {
          for (pid_t p : childrenNamed(wrapper, "test_service")) service = p;
          for (pid_t p : childrenNamed(wrapper, r.demo)) demo = p;
          // The face demo has made its run's folder once it names it.
          return (service > 0 && demo > 0 &&
                  (!windowed || readFile(folder.file("out")).find("data root: ") != std::string::npos)) ||
                 ended(wrapper);
        },
        std::chrono::seconds(120));
    ASSERT_TRUE(service > 0 && demo > 0) << readFile(folder.file("out")) << readFile(folder.file("err"));
    ::kill(r.terminal ? -wrapper : wrapper, r.signal);
    const int status = endOf(wrapper, std::chrono::seconds(60));
    const bool demoGone = gone(demo), serviceGone = gone(service);
    if (!demoGone) ::kill(demo, SIGKILL);
    const std::string said = readFile(folder.file("out")) + readFile(folder.file("err"));
    EXPECT_TRUE(demoGone) << r.demo << " runs on after its wrapper ended:\n" << said;
    EXPECT_TRUE(serviceGone) << said;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == r.signal) << howItEnded(status) << "\n" << said;
    waitFor([&] { return gone(demo); }, std::chrono::seconds(10));
    EXPECT_TRUE(entries(folder.file("tmp")).empty()) << "left in TMPDIR";
  }
  if (skipped) GTEST_SKIP() << "the face demo's rows need Xvfb and the photos (scripts/deps, scripts/fetch_photos)";
}

// A tool stopped from its terminal (Ctrl-C, or the terminal closed) takes its temporary folders
// with it and says that it stopped: render_screens's screen states keep settings and recordings in
// folders of their own, as test_service's services keep their files, and liveness_demo's run
// folder stays only once it holds what the check saved.
TEST(ToolsStops, AToolStoppedFromItsTerminalLeavesNoTemporaryFolder) {
  const struct {
    const char* program;
    std::vector<std::string> args;
    const char* atWork;  // a file under the run's folder, or a text on its standard output, once it holds them
    int signal;
    int status;        // how it ends: -N killed by signal N, else the exit status
    const char* says;  // its last words on standard error, or nothing
  } rows[] = {
      {"render_screens",
       {"pictures"},
       "pictures/remember-pin-popup-held-375x667.png",
       SIGINT,
       -SIGINT,
       "render_screens: stopped by SIGINT; this run's folder is removed\n"},
      {"render_screens",
       {"--window", "remember-pin-popup-held"},
       "Close the window to end.",
       SIGINT,
       -SIGINT,
       "render_screens: stopped by SIGINT; this run's folder is removed\n"},
      {"test_service", {"--face", "--control"}, "control: ", SIGHUP, 0, ""},
      {"liveness_demo", {}, "screen: ", SIGINT, -SIGINT, "liveness_demo: stopped by SIGINT; this run's folder is removed\n"},
      {"liveness_demo", {}, "screen: ", SIGTERM, -SIGTERM, "liveness_demo: stopped by SIGTERM; this run's folder is removed\n"},
  };
  VirtualDisplay display;
  int skipped = 0;
  for (const auto& r : rows) {
    const std::string first = r.args.empty() ? "" : r.args.front();
    SCOPED_TRACE(std::string(r.program) + " " + first + ", " + strsignal(r.signal));
    const bool liveness = std::string(r.program) == "liveness_demo";
    const bool windowed = first == "--window" || liveness;
    if ((windowed && display.name().empty()) || (liveness && !havePhotos())) {
      ++skipped;
      continue;
    }
    TempDir folder("mvs-tool-run");
    fs::create_directories(folder.file("tmp"));
    std::vector<std::string> env = {"TMPDIR=" + folder.file("tmp"), "XDG_RUNTIME_DIR"};
    if (liveness) env.push_back("MVS_TEST_PHOTOS=" + photoDir());
    if (windowed)
      for (const auto& w : display.envWords()) env.push_back(w);
    const pid_t pid = startIn(folder.path(), r.program, r.args, env, true);
    const bool atWork = waitFor(
        [&] {
          return fs::exists(folder.file(r.atWork)) ||
                 readFile(folder.file("out")).find(r.atWork) != std::string::npos || ended(pid);
        },
        std::chrono::seconds(120));
    ::kill(-pid, r.signal);
    const int status = endOf(pid, std::chrono::seconds(60));
    const std::string said = readFile(folder.file("out")) + readFile(folder.file("err"));
    ASSERT_TRUE(atWork) << said;
    const bool endedAsDue = r.status < 0 ? WIFSIGNALED(status) && WTERMSIG(status) == -r.status
                                         : WIFEXITED(status) && WEXITSTATUS(status) == r.status;
    EXPECT_TRUE(endedAsDue) << howItEnded(status) << "\n" << said;
    const std::string err = readFile(folder.file("err"));
    EXPECT_EQ(err.substr(err.size() - std::min(err.size(), std::strlen(r.says))), r.says) << said;
    EXPECT_EQ(entries(folder.file("tmp")), std::vector<std::string>{}) << "left in TMPDIR";
  }
  if (skipped) GTEST_SKIP() << "the windowed rows need Xvfb (scripts/deps) and liveness_demo's the photos";
}

// env(1)'s words, last before the program, that keep a run as root from writing where the folder's
// mode forbids it, as for any other user; empty when that cannot be had.
std::string asAnyUser() {
  if (::geteuid() != 0) return " ";
  if (!fs::exists("/usr/bin/setpriv")) return "";
  return " setpriv --bounding-set=-dac_override,-dac_read_search ";
}

// A data root the run cannot write in is refused before the work, naming the folder and why:
// the demo host's walk would fail at the service, the face demo's recording in an alert.
TEST(ToolsCommandLine, DemosRefuseADataRootTheyCannotWriteIn) {
  const std::string user = asAnyUser();
  if (user.empty()) GTEST_SKIP() << "running as root without setpriv";
  TempDir folder("mvs-tool-run");
  fs::create_directories(folder.file("ro"));
  fs::permissions(folder.file("ro"), fs::perms::owner_read | fs::perms::owner_exec);
  const std::string ro = fs::canonical(folder.file("ro")).string();
  Ran r = runIn(folder.path(), "mvs_demo", quoted(ro), "MVS_KEYCHAIN=files" + user);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mvs_demo: cannot use " + ro + " as the data root: Permission denied\n");

  // The same for the folder its pictures go to: the walk would spend a voucher, then fail at its
  // first picture.
  r = runIn(folder.path(), "tools/demo/with_test_service.sh",
            quoted(programPath("test_service")) + " " + quoted(programPath("mvs_demo")) + " --screens ro",
            "MVS_KEYCHAIN=files" + user);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mvs_demo: cannot write pictures in ro: Permission denied\n");
  EXPECT_EQ(r.out.find("createCert"), std::string::npos) << "the walk started:\n" << r.out;

  MVS_SKIP_WITHOUT_PHOTOS();
  VirtualDisplay display;
  MVS_SKIP_WITHOUT_XVFB(display);
  fs::create_directories(folder.file("tmp"));
  r = runIn(folder.path(), "face_verify_demo",
            "--face-url https://127.0.0.1:9 --ca ca.pem --control https://127.0.0.1:9",
            display.env() + " MVS_DEMO_CONTROL_TOKEN=t MVS_DEMO_DATA_ROOT=ro TMPDIR=" + quoted(folder.file("tmp")) +
                " MVS_TEST_PHOTOS=" + quoted(photoDir()) + user);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "face_verify_demo: cannot use " + ro + " as the data root: Permission denied\n");
  EXPECT_TRUE(entries(folder.file("tmp")).empty()) << "left in TMPDIR";
  fs::permissions(folder.file("ro"), fs::perms::owner_all);
}

#if MVS_HAVE_XCB
// Asks each shown top-level window of the display that takes a close request to close, as a
// window manager does when its user clicks the close box; how many were asked.
int closeWindowsOn(const std::string& display) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return 0;
  }
  auto atom = [c](const char* name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(r);
    return a;
  };
  const xcb_atom_t protocols = atom("WM_PROTOCOLS"), deleteWindow = atom("WM_DELETE_WINDOW");
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  int asked = 0;
  if (xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr)) {
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
      const xcb_window_t w = children[i];
      xcb_get_window_attributes_reply_t* shown =
          xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
      const bool viewable = shown && shown->map_state == XCB_MAP_STATE_VIEWABLE;
      std::free(shown);
      bool takesClose = false;
      if (xcb_get_property_reply_t* p =
              xcb_get_property_reply(c, xcb_get_property(c, 0, w, protocols, XCB_ATOM_ATOM, 0, 32), nullptr)) {
        const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(p));
        for (int k = 0; k < xcb_get_property_value_length(p) / 4; ++k) takesClose |= atoms[k] == deleteWindow;
        std::free(p);
      }
      if (!viewable || !takesClose) continue;
      xcb_client_message_event_t close{};
      close.response_type = XCB_CLIENT_MESSAGE;
      close.format = 32;
      close.window = w;
      close.type = protocols;
      close.data.data32[0] = deleteWindow;
      close.data.data32[1] = XCB_CURRENT_TIME;
      xcb_send_event(c, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&close));
      ++asked;
    }
    std::free(tree);
  }
  xcb_flush(c);
  xcb_disconnect(c);
  return asked;
}

// face_verify_demo run as the README says, on a display of its own, its window closed by the
// user through the window manager while type 0's screens are up, or on its success page: the
// package says how type 0 ended (a pass already reached stands), and the demo exits 1 naming how
// each type ended.
TEST(ToolsCommandLine, FaceVerifyDemoClosedThroughItsWindowSaysHowEachTypeEnded) {
  MVS_SKIP_WITHOUT_PHOTOS();
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/deps installs it)";
  const struct {
    const char* when;   // what the console says before the close
    const char* heard;  // the delegate's line for type 0
    const char* ends;   // how each type ended
  } closes[] = {
      {"type 0: its screens are up", "type 0 cancelled: result 2, faceCode \"0\", message \"用户取消验证\"",
       "type 0 cancelled (result 2, \"用户取消验证\"); type 1 not started (the window was closed first)"},
      {"result page: 验证成功!", "type 0 passed: result 0, faceCode",
       "type 0 passed; type 1 not started (the window was closed first)"},
  };
  for (const auto& c : closes) {
    SCOPED_TRACE(c.when);
#if MVS_SANITIZER_BUILD
    // The actions outrun their time limit under the sanitizers: no pass is reached there.
    if (std::string(c.heard).find("passed") != std::string::npos) continue;
#endif
    TempDir folder("mvs-tool-run");
    const std::string file = folder.file("display");
    run("(Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 800x800x24 3>" + quoted(file) + " >/dev/null 2>&1 & echo $! >" +
        quoted(folder.file("xvfb")) + ")");
    ASSERT_TRUE(waitFor([&] { return readFile(file).find('\n') != std::string::npos; }, std::chrono::seconds(60)));
    const std::string display = ":" + readFile(file).substr(0, readFile(file).find('\n'));
    run("cd " + quoted(folder.path()) + " && (env DISPLAY=" + display + " QT_QPA_PLATFORM=xcb MVS_TEST_PHOTOS=" +
        quoted(photoDir()) + " timeout -k 10 300 " +
        quoted(programPath("tools/face_verify_demo/with_test_service.sh")) + " " + quoted(programPath("test_service")) +
        " " + quoted(programPath("face_verify_demo")) + " >out 2>err; echo $? >status) >/dev/null 2>&1 &");
    const bool up = waitFor(
        [&] {
          const std::string out = readFile(folder.file("out"));
          // An alert ends the wait too: what the row waits for may not come after it.
          return out.find(c.when) != std::string::npos || out.find("alert ") != std::string::npos ||
                 fs::exists(folder.file("status"));
        },
        std::chrono::seconds(240));
    const int asked = up && !fs::exists(folder.file("status")) ? closeWindowsOn(display) : 0;
    waitFor([&] { return fs::exists(folder.file("status")); }, std::chrono::seconds(240));
    run("kill $(cat " + quoted(folder.file("xvfb")) + ")");
    const std::string out = readFile(folder.file("out")), err = readFile(folder.file("err"));
    ASSERT_EQ(asked, 1) << out << err;
    EXPECT_EQ(readFile(folder.file("status")), "1\n") << err;
    EXPECT_NE(out.find(c.heard), std::string::npos) << "the package's word on type 0 did not reach the demo:\n" << out;
    EXPECT_NE(err.find(std::string("face_verify_demo: the window was closed before the verification ended: ") + c.ends +
                       "\n"),
              std::string::npos)
        << err;
    // Nothing reached what had gone as it ended (a sanitizer build says so there).
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  }
}

// face_verify_demo names each alert its run waits on, and a type the window's close ended on an
// alert is named with it: here the recording fails (a file stands where the package's records
// folder goes, in a data root the demo can write in), so the action screen waits on its
// recording-failure alert.
TEST(ToolsCommandLine, FaceVerifyDemoNamesTheAlertsItWaitsOn) {
  MVS_SKIP_WITHOUT_PHOTOS();
  VirtualDisplay display;
  MVS_SKIP_WITHOUT_XVFB(display);
  TempDir folder("mvs-tool-run");
  fs::create_directories(folder.file("data/Library/Caches/face_verification"));
  writeFile(folder.file("data/Library/Caches/face_verification/records"), "not a folder\n");
  std::thread closer([&] {
    if (waitFor(
            [&] {
              const std::string out = readFile(folder.file("out"));
              return out.find("alert ") != std::string::npos || out.find("result page") != std::string::npos ||
                     fs::exists(folder.file("status"));
            },
            std::chrono::seconds(240)) &&
        !fs::exists(folder.file("status")))
      closeWindowsOn(display.name());
  });
  run("cd " + quoted(folder.path()) + " && env " + display.env() + " MVS_DEMO_DATA_ROOT=data MVS_TEST_PHOTOS=" +
      quoted(photoDir()) + " timeout -k 10 300 " + quoted(programPath("tools/face_verify_demo/with_test_service.sh")) +
      " " + quoted(programPath("test_service")) + " " + quoted(programPath("face_verify_demo")) +
      " --type 0 >out 2>err; echo $? >status");
  closer.join();
  const std::string out = readFile(folder.file("out")), err = readFile(folder.file("err"));
  EXPECT_EQ(readFile(folder.file("status")), "1\n") << err;
  EXPECT_NE(out.find("type 0: alert 视频采集异常 / 请退出重试; the window waits for a click on 退出\n"), std::string::npos)
      << out;
  EXPECT_NE(err.find("face_verify_demo: type 0 cancelled (result 2, \"用户取消验证\", after the alert 视频采集异常)\n"),
            std::string::npos)
      << err;
}

// liveness_demo on a display of its own, its window closed through the window manager on the
// result page of a passed check: the check's outcome stands, and the demo says where its files are.
TEST(ToolsCommandLine, LivenessDemoClosedOnAPassedCheckSaysItPassed) {
#if MVS_SANITIZER_BUILD
  GTEST_SKIP() << "the actions outrun their time limit under the sanitizers: no pass is reached there";
#endif
  MVS_SKIP_WITHOUT_PHOTOS();
  VirtualDisplay display;
  MVS_SKIP_WITHOUT_XVFB(display);
  TempDir folder("mvs-tool-run");
  fs::create_directories(folder.file("tmp"));
  run("cd " + quoted(folder.path()) + " && (env " + display.env() + " TMPDIR=" + quoted(folder.file("tmp")) +
      " MVS_TEST_PHOTOS=" + quoted(photoDir()) + " timeout -k 10 300 " + quoted(programPath("liveness_demo")) +
      " >out 2>err; echo $? >status) >/dev/null 2>&1 &");
  const bool waiting = waitFor(
      [&] {
        // Any result panel ends the wait: a failed check's waits for other buttons.
        return readFile(folder.file("out")).find("the window waits for a click on") != std::string::npos ||
               fs::exists(folder.file("status"));
      },
      std::chrono::seconds(240));
  const int asked = waiting && !fs::exists(folder.file("status")) ? closeWindowsOn(display.name()) : 0;
  waitFor([&] { return fs::exists(folder.file("status")); }, std::chrono::seconds(240));
  const std::string out = readFile(folder.file("out")), err = readFile(folder.file("err"));
  ASSERT_EQ(asked, 1) << out << err;
  ASSERT_NE(out.find("waits for a click on 完成验证"), std::string::npos) << "the check did not pass:\n" << out;
  EXPECT_EQ(readFile(folder.file("status")), "0\n") << err;
  const std::string said = "done: the check passed; liveness.jpg and liveness.mp4 saved in ";
  const size_t at = out.find(said);
  ASSERT_NE(at, std::string::npos) << out;
  const std::string rest = out.substr(at + said.size());
  const std::string saved = rest.substr(0, rest.find(';'));
  EXPECT_EQ(rest.substr(saved.size()), "; the window was closed before the result was confirmed\n");
  // The picture is as private as the recording it comes from.
  for (const char* file : {"/liveness.jpg", "/liveness.mp4"}) {
    struct stat st {};
    ASSERT_EQ(::stat((saved + file).c_str(), &st), 0) << saved << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  EXPECT_EQ(err, "");
}
#endif

// Without a photo folder, a tool takes the fetched photos wherever it is run from.
TEST(ToolsCommandLine, PhotoToolsFindTheFetchedPhotosFromAnyFolder) {
  MVS_SKIP_WITHOUT_PHOTOS();
  TempDir folder("mvs-tool-run");
  const Ran r = runIn(folder.path(), "mvs_render_cards", "", "MVS_TEST_PHOTOS=" + quoted(photoDir()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(entries(folder.path()).size(), 32u);
}

TEST(ToolsCommandLine, ClipCheckMakesAMissingEyeFolderAndWritesTheRatiosThere) {
  TempDir folder("mvs-tool-run");
  int status = -1;
  run("ffmpeg -v error -nostdin -f lavfi -i testsrc=size=128x128:rate=10 -frames:v 3 -pix_fmt yuv420p " +
          quoted(folder.file("clip.mp4")) + " 2>&1",
      &status);
  ASSERT_EQ(status, 0) << "ffmpeg cannot make a clip";
  const Ran r = runIn(folder.path(), "clip_check", "--actions 1 --eyes eyes/new clip.mp4");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(folder.file("eyes/new/clip.mp4.csv")).rfind("frame,second,left,right\n", 0), 0u);
  EXPECT_NE(r.out.find("blink"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("eye ratios written to eyes/new/clip.mp4.csv"), std::string::npos) << r.out;
}

// Clips of one file name from different folders keep their rows and eye files apart, and an eye
// file that cannot be written ends the run before any clip is played.
TEST(ToolsCommandLine, ClipCheckKeepsClipsOfOneNameApartAndRefusesAnEyeFileFirst) {
  TempDir folder("mvs-tool-run");
  fs::create_directories(folder.file("a"));
  fs::create_directories(folder.file("b"));
  int status = -1;
  run("ffmpeg -v error -nostdin -f lavfi -i testsrc=size=128x128:rate=10 -frames:v 3 -pix_fmt yuv420p " +
          quoted(folder.file("a/clip.mp4")) + " 2>&1",
      &status);
  ASSERT_EQ(status, 0) << "ffmpeg cannot make a clip";
  fs::copy_file(folder.file("a/clip.mp4"), folder.file("b/clip.mp4"));

  Ran r = runIn(folder.path(), "clip_check", "--actions 1 --eyes eyes a/clip.mp4 b/clip.mp4");
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* name : {"a/clip.mp4", "b/clip.mp4"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(r.out.find(std::string("\n") + name + " "), std::string::npos) << "no row of its own:\n" << r.out;
    EXPECT_NE(r.out.find(std::string("eye ratios written to eyes/") + name + ".csv"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(folder.file(std::string("eyes/") + name + ".csv")));
  }
  r = runIn(folder.path(), "clip_check", "--actions 1 --eyes eyes a/clip.mp4 ./a/../a/clip.mp4");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "clip_check: ./a/../a/clip.mp4 is named twice\n");

  writeFile(folder.file("blocker"), "a file, not a folder\n");
  r = runIn(folder.path(), "clip_check", "--actions 1 --eyes blocker/eyes a/clip.mp4");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("clip_check: cannot make blocker/eyes: ", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "") << "played before the refusal";
  // A folder where the eye ratios of a clip would go.
  fs::create_directories(folder.file("eyes/clip.mp4.csv"));
  r = runIn(folder.path(), "clip_check", "--actions 1 --eyes eyes a/clip.mp4");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "clip_check: cannot write eyes/clip.mp4.csv: Is a directory\n");
  EXPECT_EQ(r.out, "") << "played before the refusal";

  // A clip that is not there, or is no video, is refused before the table starts and before any
  // eye file is made (FFmpeg may say first what it made of the one that is no video).
  writeFile(folder.file("not-a-video.mp4"), "text\n");
  for (const char* clip : {"missing.mp4", "not-a-video.mp4"}) {
    SCOPED_TRACE(clip);
    r = runIn(folder.path(), "clip_check", std::string("--actions 1 --eyes fresh a/clip.mp4 ") + clip);
    EXPECT_EQ(r.status, 1);
    const std::string refusal = std::string("clip_check: cannot read the video of ") + clip + "\n";
    if (std::string(clip) == "missing.mp4") {
      EXPECT_EQ(r.err, refusal);
    }
    EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), refusal.size())), refusal) << r.err;
    EXPECT_EQ(r.out, "") << "the table began before the refusal";
    EXPECT_FALSE(fs::exists(folder.file("fresh")));
  }
}

}  // namespace
}  // namespace mvs::test
