#include "core/MERQRecordMapper.h"

#include <cmath>
#include <limits>

namespace mvs {

namespace {

std::optional<int64_t> integerOf(const nlohmann::json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // 2^63 is exactly representable, so the comparison is exact.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) return MERQRecordMapper::integerValueOfText(v.get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace

int64_t MERQRecordMapper::integerValueOfText(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                             text[i] == '\v' || text[i] == '\f')) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Accumulate as a negative number so that the minimum fits.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    if (value < (kMin + digit) / 10) return negative ? kMin : std::numeric_limits<int64_t>::max();
    value = value * 10 - digit;
  }
  if (negative) return value;
  return value == kMin ? std::numeric_limits<int64_t>::max() : -value;
}

std::string MERQRecordMapper::textOf(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) {
      return std::to_string(static_cast<int64_t>(d));
    }
    return value.dump();
  }
  // A list or an object is no text; writing one out would recurse as deep as the sender nested it.
  return "";
}

const nlohmann::json* MERQRecordMapper::find(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const nlohmann::json& MERQRecordMapper::member(const nlohmann::json& object, std::string_view key) {
  static const nlohmann::json kNull;
  const nlohmann::json* v = find(object, key);
  return v ? *v : kNull;
}

const nlohmann::json& MERQRecordMapper::contentOf(const nlohmann::json& reply) { return member(reply, "content"); }

void MERQRecordMapper::readText(const nlohmann::json& object, std::string_view key, std::string& out) {
  const nlohmann::json* v = find(object, key);
  if (v && (v->is_string() || v->is_number() || v->is_boolean())) out = textOf(*v);
}

void MERQRecordMapper::readInteger(const nlohmann::json& object, std::string_view key, int64_t& out) {
  const nlohmann::json* v = find(object, key);
  if (!v) return;
  if (auto i = integerOf(*v)) out = *i;
}

}  // namespace mvs
