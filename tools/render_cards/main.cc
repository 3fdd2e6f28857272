// Writes the synthetic ID cards (both sides of each fictitious holder) and a few camera frames
// that show them, as PNG files, so a person can look at what the card tests see.
//   mvs_render_cards [photo folder] [output folder (default .), made when missing]
// The photo folder is by default the photos of scripts/fetch_photos: $MVS_TEST_PHOTOS, else the repository's build/photos.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/cards/cards.h"
#include "testsupport/photos.h"
#include "tools/common/arguments.h"
#include "tools/common/output_file.h"
#include "tools/common/run_folder.h"

using mvs::platform::Image;

static const char* const kUsage =
    "usage: mvs_render_cards [PHOTO_FOLDER] [OUTPUT_FOLDER (default .)]\n"
    "       (PHOTO_FOLDER by default $MVS_TEST_PHOTOS, else the repository's build/photos)\n";

int main(int argc, char** argv) {
  if (int status = mvs::tools::checkPlainArguments(argc, argv, 0, 2, kUsage); status >= 0) return status;
  std::string photos = argc > 1 ? argv[1] : mvs::test::photoDir();
  std::string out = argc > 2 ? argv[2] : ".";
  // The cards are drawn with Qt.
  auto run = mvs::tools::RunFolder::forQtRuntime("mvs_render_cards");
  if (!run) return 1;
  struct Shot {
    const char* name;
    mvs::test::CardPlacement placement;
  };
  const Shot shots[] = {{"guide", {}},
                        {"shifted", {true, 120, 40}},
                        {"scaled", {true, 0, 0, 0.75}},
                        {"rotated", {true, 0, 0, 1, 12}},
                        {"blurred", {true, 0, 0, 1, 0, 2.0}},
                        {"noisy", {true, 0, 0, 1, 0, 0, 12}},
                        {"desk", {false}}};
  // The photos, the folder and every file are asked about before the first card is drawn.
  std::vector<Image> portraits;
  for (int i = 0; i < 2; ++i) {
    const auto holder = mvs::test::fictitiousHolder(i);
    auto photo = Image::readFile(photos + "/" + holder.photo);
    if (!photo) {
      std::fprintf(stderr, "mvs_render_cards: cannot read %s/%s (run scripts/fetch_photos)\n", photos.c_str(),
                   holder.photo.c_str());
      return 1;
    }
    portraits.push_back(std::move(*photo));
  }
  std::error_code ec;
  std::filesystem::create_directories(out, ec);
  if (ec) {
    std::fprintf(stderr, "mvs_render_cards: cannot make %s: %s\n", out.c_str(), ec.message().c_str());
    return 1;
  }
  for (int i = 0; i < 2; ++i) {
    for (const char* side : {"face", "back"}) {
      const std::string base = out + "/card" + std::to_string(i) + "_" + side;
      std::vector<std::string> files{base + ".png"};
      for (const Shot& shot : shots) files.push_back(base + "_frame_" + shot.name + ".png");
      for (const std::string& file : files) {
        if (const std::string why = mvs::tools::cannotWrite(file); !why.empty()) {
          std::fprintf(stderr, "mvs_render_cards: cannot write %s: %s\n", file.c_str(), why.c_str());
          return 1;
        }
      }
    }
  }
  int written = 0;
  auto save = [&written](const Image& image, const std::string& path) {
    if (const std::string why = mvs::tools::writeEncodedPng(path, image.pngData()); !why.empty()) {
      std::fprintf(stderr, "mvs_render_cards: cannot write %s: %s\n", path.c_str(), why.c_str());
      return false;
    }
    ++written;
    return true;
  };
  for (int i = 0; i < 2; ++i) {
    auto holder = mvs::test::fictitiousHolder(i);
    Image sides[2] = {mvs::test::renderCardFace(holder, portraits[size_t(i)]), mvs::test::renderCardBack(holder)};
    const char* sideNames[2] = {"face", "back"};
    for (int s = 0; s < 2; ++s) {
      std::string base = out + "/card" + std::to_string(i) + "_" + sideNames[s];
      if (!save(sides[s], base + ".png")) return 1;
      for (const Shot& shot : shots)
        if (!save(mvs::test::frameWithCard(sides[s], shot.placement), base + "_frame_" + shot.name + ".png"))
          return 1;
    }
  }
  std::printf("%d cards and frames written to %s\n", written, out.c_str());
  return 0;
}
