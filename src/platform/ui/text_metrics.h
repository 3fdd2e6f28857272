// Text measurement for layouts that depend on how tall a wrapped text is. Headless the metrics
// are deterministic (a wide character is one em, any other half an em, a line 1.2 em), so
// layouts test the same on every machine; a front end installs its font metrics instead.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "platform/ui/geometry.h"

namespace mvs::ui {

struct Font {
  double size = 17;
  bool bold = false;
  std::string family;  // empty: the system font
  bool operator==(const Font&) const = default;
  static Font system(double size) { return {size, false, {}}; }
  static Font boldSystem(double size) { return {size, true, {}}; }
};

class TextMeasurer {
 public:
  virtual ~TextMeasurer() = default;
  // Width of one line of text, no wrapping.
  virtual double lineWidth(const std::string& text, const Font& font) const = 0;
  virtual double lineHeight(const Font& font) const = 0;

  // Breaks text into lines no wider than maxWidth (0: no limit), at spaces where a word fits
  // and between any two characters otherwise; "\n" always breaks. maxLines 0: no limit.
  std::vector<std::string> wrap(const std::string& text, const Font& font, double maxWidth,
                                int maxLines = 0) const;
  // The size the wrapped text takes: the widest line by the number of lines.
  Size measure(const std::string& text, const Font& font, double maxWidth, int maxLines = 0) const;

 private:
  // Layouts ask for the same texts every frame and wrapping measures each line once per
  // character, so the results are kept by text, font, width and line limit.
  struct Layout {
    std::vector<std::string> lines;
    Size size;
  };
  using LayoutKey = std::tuple<std::string, double, bool, std::string, double, int>;
  static constexpr size_t kLayoutCacheSize = 512;
  Layout layout(const std::string& text, const Font& font, double maxWidth, int maxLines) const;
  Layout computeLayout(const std::string& text, const Font& font, double maxWidth, int maxLines) const;
  mutable std::mutex cacheMutex_;
  mutable std::map<LayoutKey, Layout> cache_;
};

class HeadlessTextMeasurer : public TextMeasurer {
 public:
  double lineWidth(const std::string& text, const Font& font) const override;
  double lineHeight(const Font& font) const override;
};

// The process's measurer (headless until a front end installs its own). Main loop only.
const TextMeasurer& textMeasurer();
// Installs a measurer; null restores the headless one. Returns the previous one (never null
// after the first call).
std::shared_ptr<const TextMeasurer> setTextMeasurer(std::shared_ptr<const TextMeasurer> measurer);

// UTF-8 text as code points; a malformed byte counts as one code point U+FFFD.
std::vector<char32_t> codePoints(const std::string& text);
std::string fromCodePoints(const std::vector<char32_t>& cps);
// East Asian wide and full-width characters: the ones that take a whole em.
bool isWide(char32_t cp);

}  // namespace mvs::ui
