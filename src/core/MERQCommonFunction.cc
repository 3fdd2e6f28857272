#include "core/MERQCommonFunction.h"

#include <cmath>
#include <cstdio>

#include "core/CoreEnvironment.h"

namespace mvs {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned daysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

Color UIColorFromRGB(int rgb) {
  return Color{static_cast<float>((rgb & 0xFF0000) >> 16) / 255.0f, static_cast<float>((rgb >> 8) & 0xFF) / 255.0f,
               static_cast<float>(rgb & 0xFF) / 255.0f, 1.0f};
}

std::string MERQCommonFunction::dayeStringAfterLocalDateForYear(int year, int month, int day, int our, int minute,
                                                                int second) {
  return dayeStringAfterLocalDateForYear(CoreEnvironment::shared().resolvedClock(), year, month, day, our, minute,
                                         second);
}

std::string MERQCommonFunction::dayeStringAfterLocalDateForYear(const platform::Clock& clock, int year, int month,
                                                                int day, int our, int minute, int second) {
  return dayeStringAfterDate(clock.nowMillis(), year, month, day, our, minute, second);
}

std::string MERQCommonFunction::dayeStringAfterDate(int64_t nowMillis, int year, int month, int day, int our,
                                                    int minute, int second) {
  int64_t secs = floorDiv(nowMillis, 1000);
  int64_t days = floorDiv(secs, 86400);
  int64_t timeOfDay = secs - days * 86400;

  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  // Years and months move the calendar date first, clamping the day to the new month.
  int64_t months = y * 12 + (m - 1) + static_cast<int64_t>(year) * 12 + month;
  y = floorDiv(months, 12);
  m = static_cast<unsigned>(months - y * 12) + 1;
  if (d > daysInMonth(y, m)) d = daysInMonth(y, m);

  secs = daysFromCivil(y, m, d) * 86400 + timeOfDay + static_cast<int64_t>(day) * 86400 +
         static_cast<int64_t>(our) * 3600 + static_cast<int64_t>(minute) * 60 + second;
  days = floorDiv(secs, 86400);
  timeOfDay = secs - days * 86400;
  civilFromDays(days, y, m, d);

  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
                static_cast<long long>(timeOfDay / 3600), static_cast<long long>(timeOfDay / 60 % 60),
                static_cast<long long>(timeOfDay % 60));
  return buf;
}

namespace {

template <class Json>
std::string isVaildStrOf(const Json& value) {
  if (value.is_boolean()) return value.template get<bool>() ? "1" : "0";
  if (value.is_number()) return isVaildStr(value.template get<double>());
  if (value.is_string()) return value.template get<std::string>();
  return std::string();
}

void indent(std::string& out, int depth) { out.append(static_cast<size_t>(depth) * 2, ' '); }

// Scalars and keys go through the JSON library's own serializer, straight into the output,
// which refuses text that is not valid UTF-8 by throwing; the caller turns that into "cannot
// be written". Long texts (photos) are written once, with no copies in between.
template <class Json>
class PrettyWriter {
 public:
  explicit PrettyWriter(std::string& out) : out_(out), serializer_(nlohmann::detail::output_adapter<char>(out), ' ') {}

  void write(const Json& value, int depth) {
    if (value.is_object()) {
      if (value.empty()) {
        out_ += "{}";
        return;
      }
      out_ += "{\n";
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out_ += ",\n";
        first = false;
        indent(out_, depth + 1);
        scalar(Json(it.key()));
        out_ += " : ";
        write(it.value(), depth + 1);
      }
      out_ += "\n";
      indent(out_, depth);
      out_ += "}";
    } else if (value.is_array()) {
      if (value.empty()) {
        out_ += "[]";
        return;
      }
      out_ += "[\n";
      bool first = true;
      for (const auto& element : value) {
        if (!first) out_ += ",\n";
        first = false;
        indent(out_, depth + 1);
        write(element, depth + 1);
      }
      out_ += "\n";
      indent(out_, depth);
      out_ += "]";
    } else {
      scalar(value);
    }
  }

 private:
  void scalar(const Json& value) { serializer_.dump(value, false, false, 0); }

  std::string& out_;
  nlohmann::detail::serializer<Json> serializer_;
};

template <class Json>
std::optional<std::string> prettyText(const Json& value) {
  try {
    std::string out;
    PrettyWriter<Json>(out).write(value, 0);
    return out;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string isVaildStr(double number) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.f", number);
  return buf;
}

std::string isVaildStr(const nlohmann::json& value) { return isVaildStrOf(value); }
std::string isVaildStr(const nlohmann::ordered_json& value) { return isVaildStrOf(value); }

std::optional<std::string> MERQCommonFunction::objectToJSONString(const nlohmann::ordered_json& value) {
  return prettyText(value);
}

std::optional<std::string> MERQCommonFunction::objectToJSONString(const nlohmann::json& value) {
  return prettyText(value);
}

}  // namespace mvs
