/*
 * Turns the arguments of each face endpoint into a parameter object and sends it with its photos
 * or video. The photo checks go through post and have their reply read into an MV_FaceModel; the
 * video goes through a network client's multipart upload and reports success without data.
 */
#include "service/MERQFacenetwork.h"

#include <utility>

#include "service/endpoint_internal.h"

namespace mvs {

using namespace service_internal;

void MERQFacenetwork::facePlugCheckPerson(const std::string& voucherId, const std::string& facePhoto,
                                          const std::string& errMsg, const std::string& orderNo,
                                          const std::string& checkStatus, const std::string& procType,
                                          FaceBlock otherPerson, FaceBlock success, MERQFailureBlock failure) {
  Params p = Params::object();
  p["errMsg"] = errMsg;
  p["voucherId"] = voucherId;
  p["orderNo"] = orderNo;
  p["checkStatus"] = checkStatus;
  p["procType"] = procType;
  // Splits the replies that arrive as failures: code "440008" carries a face record and goes to
  // otherPerson, the rest to the converted failure. With an empty otherPerson a "440008" reply
  // calls nothing, not even failure.
  auto onFailure = [otherPerson = std::move(otherPerson), convert = converted(std::move(failure))](
                       const nlohmann::json& reply) {
    if (MERQErrorTable::codeText(reply) == "440008") {
      if (otherPerson) otherPerson(MV_FaceModel::fromJSON(content(reply)));
    } else if (convert) {
      convert(reply);
    }
  };
  post("/api/v1/facePlug/checkPerson", std::move(p), record<MV_FaceModel>(std::move(success)), onFailure, facePhoto);
}

void MERQFacenetwork::facePlugStoreVideo(const std::string& storeUuid, const std::string& file,
                                         std::function<void()> success, MERQFailureBlock failure) {
  // The voucher identifier is read at the time of this call, so a later change of the settings
  // does not touch an upload already started.
  facePlugStoreVideo(settings().voucherId(), storeUuid, file, std::move(success), std::move(failure));
}

void MERQFacenetwork::facePlugStoreVideo(const std::string& voucherId, const std::string& storeUuid,
                                         const std::string& file, std::function<void()> success,
                                         MERQFailureBlock failure) {
  Params p = Params::object();
  p["storeUuid"] = storeUuid;
  p["voucherId"] = voucherId;
  // The video is the file part, so no photo is given; the envelope's attachment then reads
  // {"photo":""}.
  MERQNetworkClient::create()->sessionUpload("/api/v1/facePlug/storeVideo", p, std::nullopt, file,
                                             done(std::move(success)), converted(std::move(failure)));
}

void MERQFacenetwork::faceplusphotoMatchPhoto(const std::string& photo, const std::string& facePlusPhoto,
                                              FaceBlock success, MERQFailureBlock failure) {
  // The two photos are the whole input, so the parameter object stays empty. Their order matters:
  // photo first, facePlusPhoto second.
  post("/api/v1/faceplus/photoMatch", Params::object(), record<MV_FaceModel>(std::move(success)),
       converted(std::move(failure)), photo, facePlusPhoto);
}

void MERQFacenetwork::livingDetect(const std::string& voucherId, const std::string& name, const std::string& certId,
                                   const std::string& matchPhoto, const std::string& facePlusPhoto, FaceBlock success,
                                   MERQFailureBlock failure) {
  Params p = Params::object();
  p["voucherId"] = voucherId;
  p["name"] = name;
  p["certId"] = certId;
  // As in the photo match, the two photos follow the handlers and are kept out of the parameters.
  post("/api/v1/faceplus/livingDetect", std::move(p), record<MV_FaceModel>(std::move(success)),
       converted(std::move(failure)), matchPhoto, facePlusPhoto);
}

}  // namespace mvs
