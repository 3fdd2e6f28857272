// Fills records from service JSON by key. A value of the wrong type is converted where that is
// plain (a number for a text, a numeric text for an integer) and left out otherwise, so a reply
// of the wrong shape fills what it can and never throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mvs {

class MERQRecordMapper {
 public:
  MERQRecordMapper() = delete;

  // The integer at the start of a text: leading white space, an optional sign, then decimal
  // digits up to the first other character; 0 when there are none; clamped to the 64-bit range.
  static int64_t integerValueOfText(std::string_view text);

  // A value as text: a text as it stands, an integer in decimal, a whole float without its
  // fraction, another float in its shortest form, a boolean as 1 or 0; null, a list or an
  // object as the empty text.
  static std::string textOf(const nlohmann::json& value);

  // The value under key when `object` is an object holding it, else null.
  static const nlohmann::json* find(const nlohmann::json& object, std::string_view key);
  // The value under key, or null; a reference, never a copy.
  static const nlohmann::json& member(const nlohmann::json& object, std::string_view key);
  // A service reply's "content", or null when the reply holds none.
  static const nlohmann::json& contentOf(const nlohmann::json& reply);

  // Readers of one field; each leaves `out` as it was when the value is missing or unusable.
  static void readText(const nlohmann::json& object, std::string_view key, std::string& out);
  static void readInteger(const nlohmann::json& object, std::string_view key, int64_t& out);

  // Every object of a list as a Record (Record::fromJSON); other elements are skipped, and a
  // value that is not a list gives none.
  template <class Record>
  static std::vector<Record> arrayOf(const nlohmann::json& value) {
    std::vector<Record> out;
    if (!value.is_array()) return out;
    for (const auto& element : value) {
      if (element.is_object()) out.push_back(Record::fromJSON(element));
    }
    return out;
  }

  template <class Record>
  static void readArray(const nlohmann::json& object, std::string_view key, std::vector<Record>& out) {
    if (const nlohmann::json* v = find(object, key); v && v->is_array()) out = arrayOf<Record>(*v);
  }
};

}  // namespace mvs
