// Records of the face service: request records become parameter dictionaries and reply
// dictionaries fill records, by field name. Every field of this package is text; a reply value
// that is not text (or a number, kept as its decimal text) is kept in `otherInfo` instead, so a
// field never holds a value of the wrong type.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mvs {

using NQJson = nlohmann::ordered_json;

// Raised for a misuse of the record API; `name()` is "NQException".
class NQException : public std::logic_error {
 public:
  explicit NQException(const std::string& reason) : std::logic_error(reason) {}
  static const char* name() { return "NQException"; }
};

class NQFaceApiModel {
 public:
  using Field = std::optional<std::string>;
  struct FieldRef {
    const char* name;
    Field* value;
  };
  using Factory = std::function<std::unique_ptr<NQFaceApiModel>()>;

  NQFaceApiModel() = default;
  explicit NQFaceApiModel(const NQJson& parameters) { fillWithPatameters(parameters); }
  virtual ~NQFaceApiModel() = default;
  NQFaceApiModel(const NQFaceApiModel&) = default;
  NQFaceApiModel& operator=(const NQFaceApiModel&) = default;

  template <typename T>
  static T modelWithParameters(const NQJson& parameters) {
    T record;
    record.fillWithPatameters(parameters);
    return record;
  }

  virtual const char* className() const { return "NQFaceApiModel"; }

  // Fills from a dictionary; anything else (or an empty one) changes nothing.
  virtual void fillWithPatameters(const NQJson& parameters);
  // The present fields, most-derived class first, each class in declaration order. A value that
  // JSON cannot carry (text that is not UTF-8) is left out.
  NQJson toParameters() const;

  void setValue(const NQJson& value, const std::string& key);
  void setValueForUndefinedKey(const NQJson& value, const std::string& key);
  NQJson valueForUndefinedKey(const std::string& key) const;
  const NQJson& otherInfo() const { return otherInfo_; }

  // Registers the record class whose instances the dictionaries of an array under `key`
  // become. Throws NQException when `className` names no record class.
  void setDataModel(const std::string& className, const std::string& keyPath);
  // The records built from an array under an undeclared key that has a registered class.
  const std::vector<std::shared_ptr<NQFaceApiModel>>* recordsForKey(const std::string& key) const;

  // The record classes known by name.
  static void registerClass(const std::string& name, Factory factory);
  static std::unique_ptr<NQFaceApiModel> create(const std::string& name);

  // The declared fields, most-derived class first.
  std::vector<FieldRef> fields();
  Field* field(std::string_view name);

 protected:
  // Each class appends its own fields in declaration order, then calls its base.
  virtual void appendFields(std::vector<FieldRef>&) {}

 private:
  NQJson otherInfo_ = NQJson::object();
  std::map<std::string, std::string> dicWithKey2ModleClss_;
  std::map<std::string, std::vector<std::shared_ptr<NQFaceApiModel>>> otherRecords_;
};

// The reply fields every exchange shares. Fields may stand at the top level of a reply or inside
// its "result" object.
class NQFaceApiResponseModel : public NQFaceApiModel {
 public:
  Field bizSeqNo;
  Field code;
  Field msg;
  Field transactionTime;

  const char* className() const override { return "NQFaceApiResponseModel"; }
  void fillWithPatameters(const NQJson& parameters) override;

 protected:
  void appendFields(std::vector<FieldRef>& out) override {
    out.insert(out.end(), {{"bizSeqNo", &bizSeqNo}, {"code", &code}, {"msg", &msg},
                           {"transactionTime", &transactionTime}});
  }
};

}  // namespace mvs
