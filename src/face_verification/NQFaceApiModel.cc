/*
 * Turns JSON dictionaries into records and records back into dictionaries, using the field list
 * each record class supplies. Filling sends each key through setValue, which puts text and numbers
 * into declared fields, builds nested records from arrays under registered keys and keeps other
 * non-null values as loose JSON. Nested records are made by class name through one process-wide
 * registry under a mutex, so a class must be registered before setDataModel names it.
 */
#include "face_verification/NQFaceApiModel.h"

#include <mutex>

#include "face_verification/NQFaceRecords.h"

namespace mvs {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, NQFaceApiModel::Factory> factories;
};

template <typename T>
void add(Registry& r) {
  r.factories[T().className()] = [] { return std::make_unique<T>(); };
}

// Built on first use and never deleted, so lookups still work while other statics are being
// destroyed.
Registry& registry() {
  static Registry* r = [] {
    auto* reg = new Registry;
    add<NQFaceApiModel>(*reg);
    add<NQFaceApiResponseModel>(*reg);
    add<NQFaceDataHelperModel>(*reg);
    add<NQFaceOpenApiRequestModel>(*reg);
    add<NQFaceDataLoginRequestModel>(*reg);
    add<NQFaceActiveReqeustModel>(*reg);
    add<NQFaceLipsReqeustModel>(*reg);
    add<NQFaceUploadReqeustModel>(*reg);
    add<NQFaceOpenApiResponseModel>(*reg);
    add<NQFaceActiveResponseModel>(*reg);
    add<NQFaceLipsResponseModel>(*reg);
    add<NQFaceUploadResponseModel>(*reg);
    return reg;
  }();
  return *r;
}

// dump() throws on text that is not valid UTF-8; this trial run turns that into a plain answer.
bool encodable(const NQJson& value) {
  try {
    (void)value.dump();
    return true;
  } catch (const NQJson::exception&) {
    return false;
  }
}

}  // namespace

void NQFaceApiModel::registerClass(const std::string& name, Factory factory) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.factories[name] = std::move(factory);
}

// The factory runs with the registry locked, so it must not call create or registerClass itself.
std::unique_ptr<NQFaceApiModel> NQFaceApiModel::create(const std::string& name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.factories.find(name);
  return it == r.factories.end() ? nullptr : it->second();
}

std::vector<NQFaceApiModel::FieldRef> NQFaceApiModel::fields() {
  std::vector<FieldRef> out;
  appendFields(out);
  return out;
}

NQFaceApiModel::Field* NQFaceApiModel::field(std::string_view name) {
  for (auto& f : fields())
    if (name == f.name) return f.value;
  return nullptr;
}

void NQFaceApiModel::fillWithPatameters(const NQJson& parameters) {
  if (!parameters.is_object()) return;
  for (auto it = parameters.begin(); it != parameters.end(); ++it) setValue(it.value(), it.key());
}

void NQFaceApiModel::setValue(const NQJson& value, const std::string& key) {
  if (value.is_null()) return;
  if (value.is_array()) {
    auto reg = dicWithKey2ModleClss_.find(key);
    // Only a registered key without a declared field becomes records. Elements that are not
    // objects are skipped, so [{"a":"1"}, 5] gives one record; with no object at all, the array
    // falls through to otherInfo_.
    if (reg != dicWithKey2ModleClss_.end() && field(key) == nullptr) {
      std::vector<std::shared_ptr<NQFaceApiModel>> records;
      for (const auto& element : value) {
        if (!element.is_object()) continue;
        std::shared_ptr<NQFaceApiModel> record = create(reg->second);
        record->fillWithPatameters(element);
        records.push_back(std::move(record));
      }
      if (!records.empty()) {
        otherRecords_[key] = std::move(records);
        return;
      }
    }
  }
  Field* f = field(key);
  if (f == nullptr) {
    setValueForUndefinedKey(value, key);
    return;
  }
  if (value.is_string()) {
    *f = value.get<std::string>();
  } else if (value.is_number()) {
    // A numeric code must still compare as text ("0"), so numbers keep their decimal form.
    *f = value.dump();
  } else {
    setValueForUndefinedKey(value, key);
  }
}

void NQFaceApiModel::setValueForUndefinedKey(const NQJson& value, const std::string& key) {
  otherInfo_[key] = value;
}

NQJson NQFaceApiModel::valueForUndefinedKey(const std::string& key) const {
  auto it = otherInfo_.find(key);
  return it == otherInfo_.end() ? NQJson() : *it;
}

// The class is checked before an empty key path is ignored, so an unknown name throws either way.
void NQFaceApiModel::setDataModel(const std::string& className, const std::string& keyPath) {
  if (className.empty() || create(className) == nullptr)
    throw NQException("Class should be sub-class of NQFaceApiModel!");
  if (!keyPath.empty()) dicWithKey2ModleClss_[keyPath] = className;
}

const std::vector<std::shared_ptr<NQFaceApiModel>>* NQFaceApiModel::recordsForKey(
    const std::string& key) const {
  auto it = otherRecords_.find(key);
  return it == otherRecords_.end() ? nullptr : &it->second;
}

NQJson NQFaceApiModel::toParameters() const {
  NQJson out = NQJson::object();
  for (const auto& f : const_cast<NQFaceApiModel*>(this)->fields()) {
    if (f.name[0] == '\0' || !f.value->has_value()) continue;
    NQJson value = **f.value;
    if (!encodable(value)) continue;
    // The first field of a name wins, so a derived class's value is not overwritten by its base's.
    if (!out.contains(f.name)) out[f.name] = std::move(value);
  }
  return out;
}

// The members of "result" are filled as if they stood at the top level, in document order, so the
// later value wins: {"code":"0","result":{"code":"5"}} leaves code at "5".
void NQFaceApiResponseModel::fillWithPatameters(const NQJson& parameters) {
  if (!parameters.is_object()) return;
  for (auto it = parameters.begin(); it != parameters.end(); ++it) {
    if (it.key() == "result" && it.value().is_object()) {
      NQFaceApiModel::fillWithPatameters(it.value());
    } else {
      setValue(it.value(), it.key());
    }
  }
}

}  // namespace mvs
