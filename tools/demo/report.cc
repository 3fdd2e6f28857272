/*
 * Prints the demo's progress to stdout and keeps a process-wide count of failed steps, which grows
 * with each failed report and is never reset. Each printer flushes, so a line shows at once even
 * when stdout is a pipe.
 */
#include "tools/demo/report.h"

#include <openssl/rand.h>

#include <cstdio>

namespace mvs::demo {

namespace {
int failed = 0;
}

bool report(const std::string& what, bool ok, const std::string& detail) {
  std::printf("%-50s %s%s%s\n", what.c_str(), ok ? "ok" : "FAILED", detail.empty() ? "" : "  ", detail.c_str());
  std::fflush(stdout);
  if (!ok) ++failed;
  return ok;
}

void say(const std::string& text) {
  std::printf("    %s\n", text.c_str());
  std::fflush(stdout);
}

void section(const std::string& title) {
  std::printf("\n== %s\n", title.c_str());
  std::fflush(stdout);
}

int failures() { return failed; }

std::string hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t c : bytes) {
    // High nibble first: 0x3a gives "3a", and 0x05 keeps its leading zero as "05".
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

std::string randomPin() {
  std::string pin;
  while (pin.size() < 6) {
    unsigned char b = 0;
    if (RAND_bytes(&b, 1) != 1) continue;
    // Bytes 0 to 249 give each digit exactly 25 values; 250 to 255 are drawn again, else 0 to 5
    // would have 26.
    if (b < 250) pin += static_cast<char>('0' + b % 10);  // no bias towards low digits
  }
  return pin;
}

}  // namespace mvs::demo
