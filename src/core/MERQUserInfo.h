// The result of recognising one side of the ID card; the two photos are set by the capture
// screen.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace mvs {

class MERQUserInfo {
 public:
  std::string address;
  std::string birthday;
  std::string certid;
  std::string fork;
  std::string identyId;
  std::string issue_authority;
  std::string name;
  std::string sex;
  int64_t type = 0;
  std::string vaild_priod;
  std::string facePhotoBase64;
  std::string backPhotoBase64;

  // Filled by key from a JSON object, the photos left empty; anything else gives an empty record.
  static MERQUserInfo fromJSON(const nlohmann::json& json);
  // "address=…, birthday=…, certid=…, fork=…, identyId=…, issue_authority=…, name=…, sex=…,
  // type=<decimal>, vaild_priod=…"; the photos are never part of it.
  std::string description() const;
};

}  // namespace mvs
