// What the demo prints: one line per step, "ok" or "FAILED" and the public details, and a count
// of the steps that failed. Nothing secret is ever passed in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mvs::demo {

// Prints the step and counts it when it failed; returns ok.
bool report(const std::string& what, bool ok, const std::string& detail = "");
// A line of narration under the current step.
void say(const std::string& text);
// A heading for the next part of the walk.
void section(const std::string& title);
int failures();
// Lower-case hexadecimal, for public values.
std::string hex(const std::vector<uint8_t>& bytes);
// A fresh six-digit PIN, as a user would choose it; never printed.
std::string randomPin();

// The crypto module's walk: start-up, a two-party SM2 signature and decryption through the
// bridge against a local simulator of the service's side, OpenSSL's check.
void cryptoWalk();

}  // namespace mvs::demo
