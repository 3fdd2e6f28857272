#include "platform/json_reply.h"

#include <array>
#include <cstring>

namespace mvs::platform {
namespace {

// What a character outside texts is to the count.
enum Kind : unsigned char { kScalar, kSpace, kSeparator, kQuote, kOpen, kClose };

constexpr std::array<Kind, 256> kinds() {
  std::array<Kind, 256> k{};
  for (unsigned char c : {' ', '\t', '\n', '\r'}) k[c] = kSpace;
  for (unsigned char c : {',', ':'}) k[c] = kSeparator;
  k['"'] = kQuote;
  k['['] = k['{'] = kOpen;
  k[']'] = k['}'] = kClose;
  return k;
}

constexpr std::array<Kind, 256> kKinds = kinds();

// Where the text opened by the quote at `open` ends: the first quote after it that is not
// escaped, that is, not behind an odd run of backslashes; the end of the input when none is.
size_t closingQuote(std::string_view text, size_t open) {
  for (size_t from = open + 1; from < text.size();) {
    const void* found = std::memchr(text.data() + from, '"', text.size() - from);
    if (!found) break;
    const size_t at = static_cast<size_t>(static_cast<const char*>(found) - text.data());
    size_t backslashes = 0;
    while (text[at - 1 - backslashes] == '\\') ++backslashes;  // stops at the opening quote
    if (backslashes % 2 == 0) return at;
    from = at + 1;
  }
  return text.size();
}

}  // namespace

bool jsonWithinBounds(std::string_view text, size_t maxDepth, size_t maxValues) {
  size_t depth = 0;
  size_t values = 0;
  bool inScalar = false;  // inside a number, true, false or null
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const Kind kind = kKinds[static_cast<unsigned char>(text[i])];
    if (kind == kScalar) {
      if (!inScalar && ++values > maxValues) return false;
      inScalar = true;
      continue;
    }
    inScalar = false;
    if (kind == kQuote) {
      if (++values > maxValues) return false;
      i = closingQuote(text, i);
    } else if (kind == kOpen) {
      if (++depth > maxDepth || ++values > maxValues) return false;
    } else if (kind == kClose && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace mvs::platform
