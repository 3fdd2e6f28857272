#include "core/MERQUserInfo.h"

#include "core/MERQRecordMapper.h"

namespace mvs {

MERQUserInfo MERQUserInfo::fromJSON(const nlohmann::json& json) {
  MERQUserInfo r;
  MERQRecordMapper::readText(json, "address", r.address);
  MERQRecordMapper::readText(json, "birthday", r.birthday);
  MERQRecordMapper::readText(json, "certid", r.certid);
  MERQRecordMapper::readText(json, "fork", r.fork);
  MERQRecordMapper::readText(json, "identyId", r.identyId);
  MERQRecordMapper::readText(json, "issue_authority", r.issue_authority);
  MERQRecordMapper::readText(json, "name", r.name);
  MERQRecordMapper::readText(json, "sex", r.sex);
  MERQRecordMapper::readInteger(json, "type", r.type);
  MERQRecordMapper::readText(json, "vaild_priod", r.vaild_priod);
  // The photos are the capture screen's own, never the service's.
  return r;
}

std::string MERQUserInfo::description() const {
  return "address=" + address + ", birthday=" + birthday + ", certid=" + certid + ", fork=" + fork +
         ", identyId=" + identyId + ", issue_authority=" + issue_authority + ", name=" + name + ", sex=" + sex +
         ", type=" + std::to_string(type) + ", vaild_priod=" + vaild_priod;
}

}  // namespace mvs
