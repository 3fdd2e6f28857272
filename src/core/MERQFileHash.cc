#include "core/MERQFileHash.h"

#include "core/MERQRecordMapper.h"

namespace mvs {

MERQFileHash MERQFileHash::fromJSON(const nlohmann::json& json) {
  MERQFileHash r;
  MERQRecordMapper::readInteger(json, "id", r.Id);
  MERQRecordMapper::readText(json, "hash", r.signHash);
  return r;
}

}  // namespace mvs
