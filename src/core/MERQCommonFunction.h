// Small helpers shared by the core: colours, the remember-until date text, request values as
// text and the library's JSON text form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/clock.h"

namespace mvs {

// An RGBA colour, each component 0..1.
struct Color {
  float red = 0;
  float green = 0;
  float blue = 0;
  float alpha = 0;
  bool operator==(const Color&) const = default;
};

// 0xRRGGBB as an opaque colour, each component divided by 255 in single precision.
Color UIColorFromRGB(int rgb);

// A request value as text: a number as "%.f" (rounded, half to even; a boolean as 1 or 0),
// null and nothing as the empty text, a text unchanged. Lists and objects are outside its use
// and give the empty text.
std::string isVaildStr(const nlohmann::json& value);
std::string isVaildStr(const nlohmann::ordered_json& value);
std::string isVaildStr(double number);
inline std::string isVaildStr(const std::string& text) { return text; }
inline std::string isVaildStr(const char* text) { return text ? std::string(text) : std::string(); }
inline std::string isVaildStr(const std::optional<std::string>& text) { return text.value_or(std::string()); }

class MERQCommonFunction {
 public:
  MERQCommonFunction() = delete;

  // The current time plus the given calendar amounts, as "yyyy-MM-dd HH:mm:ss". Computed and
  // written in UTC with the calendar year, so the text is the same in every time zone and
  // right across a year's edge. Years and months move the date (a day past the new month's
  // end becomes its last day); days, hours, minutes and seconds are then added as elapsed time.
  static std::string dayeStringAfterLocalDateForYear(int year, int month, int day, int our, int minute, int second);
  // The same from the given clock's now.
  static std::string dayeStringAfterLocalDateForYear(const platform::Clock& clock, int year, int month, int day,
                                                     int our, int minute, int second);
  // The same from a moment in milliseconds since 1970 (UTC).
  static std::string dayeStringAfterDate(int64_t nowMillis, int year, int month, int day, int our, int minute,
                                         int second);

  // The value as pretty-printed UTF-8 JSON text: two-space indents and " : " between a key and
  // its value, members in the value's own order. nullopt when it cannot be written (a text
  // that is not valid UTF-8). The service's signatures cover these exact bytes.
  static std::optional<std::string> objectToJSONString(const nlohmann::ordered_json& value);
  static std::optional<std::string> objectToJSONString(const nlohmann::json& value);
};

}  // namespace mvs
