// The request and reply records of the face service's four exchanges.
#pragma once

#include "face_verification/NQFaceApiModel.h"

namespace mvs {

// Identity and device data of one verification; `version` is the host's interface version.
class NQFaceDataHelperModel : public NQFaceApiModel {
 public:
  // A new member also needs an entry in appendFields, which is where the record pairs names with
  // members.
  Field appId;
  Field version;
  Field deviceInfo;
  Field orderNo;
  Field name;
  Field idType;
  Field idNo;
  const char* className() const override { return "NQFaceDataHelperModel"; }

 protected:
  // The list holds pointers to this object's own members, so it must not outlive the record, and
  // writing through an entry changes the record itself.
  void appendFields(std::vector<FieldRef>& out) override {
    out.insert(out.end(), {{"appId", &appId}, {"version", &version}, {"deviceInfo", &deviceInfo}, {"orderNo", &orderNo}, {"name", &name}, {"idType", &idType}, {"idNo", &idNo}});
    // The base class adds its entries last, so a record's own fields come first in the list.
    // Leaving this call out would drop whatever the base contributes.
    NQFaceApiModel::appendFields(out);
  }
};

// Login query values, forwarded from the host as they are.
class NQFaceOpenApiRequestModel : public NQFaceApiModel {
 public:
  // These names use underscores, unlike the other records here. The strings in appendFields repeat
  // the spelling exactly, so renaming a member does not rename its entry.
  Field app_id;
  Field version;
  Field nonce;
  Field user_id;
  Field sign;
  const char* className() const override { return "NQFaceOpenApiRequestModel"; }

 protected:
  void appendFields(std::vector<FieldRef>& out) override {
    out.insert(out.end(), {{"app_id", &app_id}, {"version", &version}, {"nonce", &nonce}, {"user_id", &user_id}, {"sign", &sign}});
    NQFaceApiModel::appendFields(out);
  }
};

// Login body.
class NQFaceDataLoginRequestModel : public NQFaceApiModel {
 public:
  Field deviceInfo;
  Field version;
  Field orderNo;
  Field name;
  Field idType;
  Field idNo;
  // The one field here that NQFaceDataHelperModel does not have; that record in turn has appId,
  // which this one lacks. The other six names are the same in both.
  Field compareType;
  const char* className() const override { return "NQFaceDataLoginRequestModel"; }

 protected:
  void appendFields(std::vector<FieldRef>& out) override {
    out.insert(out.end(), {{"deviceInfo", &deviceInfo}, {"version", &version}, {"orderNo", &orderNo}, {"name", &name}, {"idType", &idType}, {"idNo", &idNo}, {"compareType", &compareType}});
    NQFaceApiModel::appendFields(out);
  }
};

// The members both material fetches send (actions or digits); each fetch is its own record.
class NQFaceFetchRequestFields : public NQFaceApiModel {
 public:
  // The login reply, NQFaceOpenApiResponseModel, has a field of the same name; neither of the two
  // login request records has it.
  Field csrfToken;
  Field deviceInfo;
  Field version;
  Field clientIp;
  Field orderNo;
  Field name;
  Field idType;
  Field idNo;

 protected:
  // Serves both derived records, which add nothing to it. A field put here goes into both fetches;
  // one meant for a single fetch needs an override in that class which also calls this one.
  void appendFields(std::vector<FieldRef>& out) override {
    out.insert(out.end(), {{"csrfToken", &csrfToken}, {"deviceInfo", &deviceInfo}, {"version", &version}, {"clientIp", &clientIp}, {"orderNo", &orderNo}, {"name", &name}, {"idType", &idType}, {"idNo", &idNo}});
    NQFaceApiModel::appendFields(out);
  }
};

// Body of the action-sequence fetch.
class NQFaceActiveReqeustModel : public NQFaceFetchRequestFields {
 public:
  // The only thing that tells this record from NQFaceLipsReqeustModel, since both inherit the same
  // fields. The string repeats the class name's spelling letter for letter, so the two should
  // change together.
  const char* className() const override { return "NQFaceActiveReqeustModel"; }
};

// Body of the four-digit fetch.
class NQFaceLipsReqeustModel : public NQFaceFetchRequestFields {
 public:
  const char* className() const override { return "NQFaceLipsReqeustModel"; }
};

// Parameters of the comparison upload: none, its parts are built apart.
class NQFaceUploadReqeustModel : public NQFaceApiModel {
 public:
  const char* className() const override { return "NQFaceUploadReqeustModel"; }

 protected:
  // Passes straight to the base, so the list holds just what NQFaceApiModel adds.
  void appendFields(std::vector<FieldRef>& out) override {
    NQFaceApiModel::appendFields(out);
  }
};

// Login reply.
class NQFaceOpenApiResponseModel : public NQFaceApiResponseModel {
 public:
  // Both lips and activeType appear here, while the two later replies carry one each:
  // NQFaceActiveResponseModel has activeType and NQFaceLipsResponseModel has lips.
  Field lips;
  Field activeType;
  Field csrfToken;
  const char* className() const override { return "NQFaceOpenApiResponseModel"; }

 protected:
  void appendFields(std::vector<FieldRef>& out) override {
    out.insert(out.end(), {{"lips", &lips}, {"activeType", &activeType}, {"csrfToken", &csrfToken}});
    // Replies chain to NQFaceApiResponseModel, not directly to NQFaceApiModel as the requests do;
    // calling the wrong base would skip the fields common to replies.
    NQFaceApiResponseModel::appendFields(out);
  }
};

// Action-sequence reply.
class NQFaceActiveResponseModel : public NQFaceApiResponseModel {
 public:
  Field activeType;
  const char* className() const override { return "NQFaceActiveResponseModel"; }

 protected:
  void appendFields(std::vector<FieldRef>& out) override {
    out.insert(out.end(), {{"activeType", &activeType}});
    NQFaceApiResponseModel::appendFields(out);
  }
};

// Four-digit reply.
class NQFaceLipsResponseModel : public NQFaceApiResponseModel {
 public:
  Field lips;
  const char* className() const override { return "NQFaceLipsResponseModel"; }

 protected:
  void appendFields(std::vector<FieldRef>& out) override {
    out.insert(out.end(), {{"lips", &lips}});
    NQFaceApiResponseModel::appendFields(out);
  }
};

// Comparison reply.
class NQFaceUploadResponseModel : public NQFaceApiResponseModel {
 public:
  Field faceCode;
  // The result screen looks for its message under "msg" and ignores a "faceMsg" key, so this value
  // needs the other name when it is handed on. faceCode, sign and retry have the same names on
  // both sides.
  Field faceMsg;
  Field sign;
  // The result screen offers another attempt only when its retry text is exactly "1".
  Field retry;
  const char* className() const override { return "NQFaceUploadResponseModel"; }

 protected:
  void appendFields(std::vector<FieldRef>& out) override {
    out.insert(out.end(), {{"faceCode", &faceCode}, {"faceMsg", &faceMsg}, {"sign", &sign}, {"retry", &retry}});
    NQFaceApiResponseModel::appendFields(out);
  }
};

}  // namespace mvs
