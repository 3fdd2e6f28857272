/*
 * Turns UTF-8 text into code points and back, and wraps text into lines whose size layouts can ask
 * for. The wrap and measure calls both go through one cached layout, so asking for the lines and
 * then the size of the same text computes it once. The wrapping itself works on code points and
 * asks the virtual lineWidth for widths, which lets an installed measurer change the metrics
 * without touching the line-breaking rules. The measurer in use sits in one process-wide slot at
 * the end.
 */
#include "platform/ui/text_metrics.h"

#include <cmath>

namespace mvs::ui {

std::vector<char32_t> codePoints(const std::string& text) {
  std::vector<char32_t> out;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte tells how many continuation bytes follow; -1 marks a byte that cannot start a
    // character. For C3 A9, extra is 1, the mask 0x3F >> 1 keeps 3 from the lead byte, and (3 <<
    // 6) | 0x29 gives U+00E9.
    int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (extra < 0 || i + extra >= text.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    char32_t cp = extra == 0 ? c : c & (0x3F >> extra);
    bool ok = true;
    for (int k = 1; k <= extra; ++k) {
      unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Just the lead byte is given up, so what follows is decoded afresh: C3 41 gives U+FFFD and
    // then 'A'.
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += extra + 1;
  }
  return out;
}

// Picks the byte count by range: U+20AC is below 0x10000 and becomes E2 82 AC. A malformed byte
// that codePoints replaced comes back as EF BF BD, so such text does not round-trip to its old
// bytes.
std::string fromCodePoints(const std::vector<char32_t>& cps) {
  std::string s;
  for (char32_t cp : cps) {
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return s;
}

bool isWide(char32_t cp) {
  return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) || (cp >= 0xAC00 && cp <= 0xD7A3) ||
         (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
         (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x20000 && cp <= 0x3FFFD);
}

// Bold and family do not count here. At size 10 one wide character and one Latin letter make 10 +
// 5 = 15.
double HeadlessTextMeasurer::lineWidth(const std::string& text, const Font& font) const {
  double w = 0;
  for (char32_t cp : codePoints(text)) w += isWide(cp) ? font.size : font.size * 0.5;
  return w;
}

double HeadlessTextMeasurer::lineHeight(const Font& font) const { return std::ceil(font.size * 1.2); }

std::vector<std::string> TextMeasurer::wrap(const std::string& text, const Font& font, double maxWidth,
                                            int maxLines) const {
  return layout(text, font, maxWidth, maxLines).lines;
}

Size TextMeasurer::measure(const std::string& text, const Font& font, double maxWidth, int maxLines) const {
  return layout(text, font, maxWidth, maxLines).size;
}

TextMeasurer::Layout TextMeasurer::layout(const std::string& text, const Font& font, double maxWidth,
                                          int maxLines) const {
  LayoutKey key{text, font.size, font.bold, font.family, maxWidth, maxLines};
  // The lock stays held through computeLayout, so a lineWidth or lineHeight override must not call
  // wrap or measure on the same measurer. The result is returned as a copy, which a later clearing
  // of the cache cannot touch.
  std::lock_guard lock(cacheMutex_);
  auto it = cache_.find(key);
  if (it != cache_.end()) return it->second;
  // Screens show a bounded set of texts; a host that shows ever new ones starts over.
  if (cache_.size() >= kLayoutCacheSize) cache_.clear();
  return cache_.emplace(std::move(key), computeLayout(text, font, maxWidth, maxLines)).first->second;
}

TextMeasurer::Layout TextMeasurer::computeLayout(const std::string& text, const Font& font, double maxWidth,
                                          int maxLines) const {
  std::vector<std::string> lines;
  auto cps = codePoints(text);
  std::vector<char32_t> line;
  auto width = [&](const std::vector<char32_t>& l) { return lineWidth(fromCodePoints(l), font); };
  auto flush = [&] {
    lines.push_back(fromCodePoints(line));
    line.clear();
  };
  for (char32_t cp : cps) {
    if (cp == U'\n') {
      flush();
      continue;
    }
    line.push_back(cp);
    // A line keeps at least one character even when that alone is too wide, so wrapping moves on
    // at any width. The small tolerance stops rounding in summed widths from breaking a line that
    // fits exactly.
    if (maxWidth > 0 && line.size() > 1 && width(line) > maxWidth + 1e-9) {
      line.pop_back();
      // Break after the last space when the word fits on a line of its own.
      size_t space = line.size();
      while (space > 0 && line[space - 1] != U' ') --space;
      std::vector<char32_t> carry;
      // With characters 5 wide and a limit of 20, "ab cd" overflows at 'd': the carry is "c", "ab"
      // is flushed without its space, and the next line starts as "cd". With no space in the line,
      // it breaks right before the overflowing character.
      if (space > 0 && space < line.size()) {
        carry.assign(line.begin() + space, line.end());
        line.resize(space - 1);
      }
      while (!line.empty() && line.back() == U' ') line.pop_back();
      flush();
      line = carry;
      // A space that overflows is dropped when nothing was carried, so the next line does not
      // begin with it.
      if (cp != U' ' || !line.empty()) line.push_back(cp);
    }
  }
  // Empty text still gives one empty line, and a final newline adds one: "a\n" is two lines high.
  if (!line.empty() || lines.empty() || (!cps.empty() && cps.back() == U'\n')) flush();
  if (maxLines > 0 && static_cast<int>(lines.size()) > maxLines) lines.resize(maxLines);
  double w = 0;
  for (auto& l : lines) w = std::max(w, lineWidth(l, font));
  Size size = text.empty() ? Size{0, lineHeight(font)} : Size{w, lineHeight(font) * static_cast<double>(lines.size())};
  return {std::move(lines), size};
}

namespace {
std::shared_ptr<const TextMeasurer>& current() {
  static std::shared_ptr<const TextMeasurer> m = std::make_shared<HeadlessTextMeasurer>();
  return m;
}
}  // namespace

// The reference is good until the measurer is replaced and its last owner lets go, so fetch it
// anew rather than storing it.
const TextMeasurer& textMeasurer() { return *current(); }

std::shared_ptr<const TextMeasurer> setTextMeasurer(std::shared_ptr<const TextMeasurer> measurer) {
  auto prev = current();
  // The layout cache belongs to the measurer, so sizes computed with the old metrics do not carry
  // over to the new one.
  current() = measurer ? std::move(measurer) : std::make_shared<HeadlessTextMeasurer>();
  return prev;
}

}  // namespace mvs::ui
