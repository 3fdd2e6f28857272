// Writes the synthetic ID cards (both sides of each fictitious holder) and a few camera frames
// that show them, as PNG files, so a person can look at what the card tests see.
//   mvs_render_cards [photo folder (default build/photos)] [output folder (default .)]
#include <cstdio>
#include <string>

#include "testsupport/cards/cards.h"

using mvs::platform::Image;

static bool write(const Image& image, const std::string& path) {
  mvs::Bytes png = image.pngData();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || png.empty()) return false;
  bool ok = std::fwrite(png.data(), 1, png.size(), f) == png.size();
  return std::fclose(f) == 0 && ok;
}

int main(int argc, char** argv) {
  std::string photos = argc > 1 ? argv[1] : "build/photos";
  std::string out = argc > 2 ? argv[2] : ".";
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
  for (int i = 0; i < 2; ++i) {
    auto holder = mvs::test::fictitiousHolder(i);
    auto photo = Image::readFile(photos + "/" + holder.photo);
    if (!photo) {
      std::fprintf(stderr, "cannot read %s/%s (run scripts/fetch_photos)\n", photos.c_str(),
                   holder.photo.c_str());
      return 1;
    }
    Image sides[2] = {mvs::test::renderCardFace(holder, *photo), mvs::test::renderCardBack(holder)};
    const char* sideNames[2] = {"face", "back"};
    for (int s = 0; s < 2; ++s) {
      std::string base = out + "/card" + std::to_string(i) + "_" + sideNames[s];
      if (!write(sides[s], base + ".png")) return 1;
      for (const Shot& shot : shots)
        if (!write(mvs::test::frameWithCard(sides[s], shot.placement),
                   base + "_frame_" + shot.name + ".png"))
          return 1;
    }
  }
  std::printf("cards written to %s\n", out.c_str());
  return 0;
}
