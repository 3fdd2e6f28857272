// Prints the card camera's verdict (0 nothing, 1 in place, 2 seen but not in place) and the face
// box it rests on for rendered cards over a grid of placements, as the frame entry judges them
// (the grey of the guide's cut-out of an NV12 frame). Two runs' outputs diff line by line, so a
// detector change shows every verdict it moves.
//   [MVS_VERDICT_FACE_ONLY=1] mvs_card_verdicts [photo folder (default build/photos)]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "idcard_camera/mv_card_camera_view_model.h"
#include "platform/detectors/detectors.h"
#include "platform/image/camera_frame.h"
#include "testsupport/cards/cards.h"
#include "testsupport/photos.h"
#include "tools/common/arguments.h"
#include "tools/common/run_folder.h"

using mvs::platform::CameraFrame;
using mvs::platform::Image;
using mvs::test::CardPlacement;

namespace {

// One placement to judge, with the label that identifies it in the output line and in the dumped
// file name.
struct Case {
  std::string label;
  CardPlacement placement;
};

// Builds 84 cases in a fixed order, which is what lets two runs be compared line by line. First
// come the default placement and a desk without a card, then sweeps that change one property at a
// time, then a few pairs.
std::vector<Case> grid() {
  std::vector<Case> cases = {{"guide", {}}, {"desk", {.present = false}}};
  auto add = [&](const char* what, double v, CardPlacement p) {
    char label[64];
    // The plus flag prints the sign of positive values too, so the two directions of a sweep read
    // alike: "dx -20" and "dx +20".
    std::snprintf(label, sizeof label, "%s %+g", what, v);
    cases.push_back({label, p});
  };
  for (double v : std::initializer_list<double>{-80, -60, -40, -30, -20, -10, 10, 20, 30, 40, 60, 80, 160, 240})
    add("dx", v, {.dx = v});
  for (double v : std::initializer_list<double>{-80, -60, -40, -30, -20, -10, 10, 20, 30, 40, 60, 80, 120})
    add("dy", v, {.dy = v});
  for (double v : std::initializer_list<double>{0.45, 0.5, 0.55, 0.6, 0.65, 0.7, 0.75, 0.8, 0.85, 0.9, 0.95, 1.05, 1.1, 1.15, 1.2,
                   1.3, 1.4, 1.5, 1.6})
    add("scale", v, {.scale = v});
  for (double v : std::initializer_list<double>{-20, -15, -12, -10, -8, -6, -4, -3, -2, -1.5, -1, 1, 1.5, 2, 3, 4, 6, 8, 10, 12, 15, 20})
    add("angle", v, {.angle = v});
  for (double v : std::initializer_list<double>{1, 2, 3, 4}) add("blur", v, {.blurSigma = v});
  for (double v : std::initializer_list<double>{4, 8, 12, 16}) add("noise", v, {.noiseSigma = v});
  // In the paired sweeps one property is held fixed and named in the label, and the number is the
  // one that varies: "scale+dx40 +0.75" is a scale of 0.75 moved by 40.
  for (double v : std::initializer_list<double>{0.75, 1.25}) add("scale+dx40", v, {.dx = 40, .scale = v});
  for (double v : std::initializer_list<double>{-6, 6}) add("angle+dy30", v, {.dy = 30, .angle = v});
  for (double v : std::initializer_list<double>{-10, 10}) add("angle+noise8", v, {.angle = v, .noiseSigma = 8});
  return cases;
}

}  // namespace

int main(int argc, char** argv) {
  const char* const usage =
      "usage: [MVS_VERDICT_FACE_ONLY=1] mvs_card_verdicts [PHOTO_FOLDER]\n"
      "       (PHOTO_FOLDER by default $MVS_TEST_PHOTOS, else the repository's build/photos)\n";
  if (int status = mvs::tools::checkPlainArguments(argc, argv, 0, 1, usage); status >= 0) return status;
  // A folder on the command line takes precedence over photoDir().
  std::string photos = argc > 1 ? argv[1] : mvs::test::photoDir();
  // The cards are drawn with Qt.
  auto run = mvs::tools::RunFolder::forQtRuntime("mvs_card_verdicts");
  if (!run) return 1;
  const mvs::platform::Rect guide{56, 120, 262, 413};
  auto faces = mvs::platform::sharedFaceDetector();
  // Checked before any verdict is printed, because the face boxes below are read through this
  // pointer.
  if (!faces) {
    std::fprintf(stderr, "mvs_card_verdicts: no face detector: cannot load the cascades in %s\n",
                 mvs::platform::faceCascadeFolder().c_str());
    return 1;
  }
  const auto cases = grid();
  // MVS_VERDICT_FACE_ONLY=1 leaves out the emblem checks, which the face detector never moves.
  const bool faceOnly = std::getenv("MVS_VERDICT_FACE_ONLY") != nullptr;
  // Each holder has two sides, each asked for as both portrait and emblem, over 84 cases: 336
  // lines a holder, 672 in all, or half that with the face checks alone.
  for (int holder = 0; holder < 2; ++holder) {
    auto h = mvs::test::fictitiousHolder(holder);
    auto photo = Image::readFile(photos + "/" + h.photo);
    if (!photo) {
      std::fprintf(stderr, "mvs_card_verdicts: cannot read %s/%s (run scripts/fetch_photos)\n", photos.c_str(),
                   h.photo.c_str());
      return 1;
    }
    const Image sides[2] = {mvs::test::renderCardFace(h, *photo), mvs::test::renderCardBack(h)};
    for (int side = 0; side < 2; ++side) {
      // The side asked for is independent of the side shown, so the output also covers a card held
      // the wrong way round.
      for (bool asFace : {true, false}) {
        if (!asFace && faceOnly) continue;
        mvs::MV_CardCameraViewModel model(375);
        model.setData(asFace, guide);
        for (const Case& c : cases) {
          CameraFrame frame = CameraFrame::nv12FromImage(mvs::test::frameWithCard(sides[side], c.placement));
          // The guide is upright on a screen 375 wide while the frame lies on its side, so the
          // guide's width is measured along the frame's height. With H 1080, ch is 262 * 1080 /
          // 375 = 754.56, and cw keeps the guide's proportions: 413 * 754.56 / 262 = 1189.44.
          const double W = frame.width, H = frame.height;
          // The guide's cut-out as the frame entry takes it.
          const double ch = guide.width * H / 375, cw = guide.height * ch / guide.width;
          mvs::Bytes gray;
          // The cut-out is centred in the frame; the guide's own x and y play no part in it.
          auto size = mvs::platform::grayFromFrame(frame, {(W - cw) / 2, (H - ch) / 2, cw, ch}, gray);
          // The plane is given gray's own buffer, so gray has to stay unchanged while plane is in
          // use. Its last value is the row stride, equal to the width as the rows are packed.
          mvs::platform::GrayPlane plane{gray.data(), int(size.width), int(size.height), int(size.width)};
          // Optionally saves what the checks see as a binary PGM, for example 0p_dx_+40.pgm for
          // holder 0, portrait side. The folder must already exist; a file that cannot be opened
          // is skipped and the run goes on. The name leaves out the side asked for, so both passes
          // write to the same file.
          if (const char* dump = std::getenv("MVS_DUMP_CROPS")) {
            std::string name = std::string(dump) + "/" + std::to_string(holder) + (side == 0 ? "p_" : "e_") + c.label + ".pgm";
            for (char& ch : name) if (ch == ' ') ch = '_';
            if (FILE* f = std::fopen(name.c_str(), "wb")) {
              std::fprintf(f, "P5\n%d %d\n255\n", int(size.width), int(size.height));
              std::fwrite(gray.data(), 1, gray.size(), f);
              std::fclose(f);
            }
          }
          int verdict = asFace ? model.checkIsIDPicFace(plane) : model.checkIsIDPicBack(plane);
          std::printf("holder %d %-8s asked %-8s %-16s verdict %d", holder, side == 0 ? "portrait" : "emblem",
                      asFace ? "portrait" : "emblem", c.label.c_str(), verdict);
          // Runs the detector on the same plane to list its boxes after the verdict. Boxes are
          // measured from the bottom, so the top is worked out from the plane's height: with
          // height 700, y 300 and h 150 it prints 250. A question mark after the angle means the
          // detector gave none.
          if (asFace)
            for (const auto& f : faces->grayFeatures(plane))
              std::printf("  [x %.0f top %.0f w %.0f h %.0f a %.1f%s]", f.bounds.x,
                          plane.height - f.bounds.y - f.bounds.height, f.bounds.width, f.bounds.height,
                          f.faceAngle, f.hasFaceAngle ? "" : "?");
          // Ends the line here for both kinds of check, so a portrait check that finds no face
          // still gets its own line.
          std::printf("\n");
        }
      }
    }
  }
  return 0;
}
