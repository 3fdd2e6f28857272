// The request envelope as the service checks it: identification headers, the six string
// members, the signature recomputed from the received strings, freshness and replay, and the
// decoded "data" and "attachment".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "testsupport/test_service/test_service.h"

namespace mvs::test::service {

struct Refusal {
  int code = 0;
  std::string message;
};

struct EnvelopeRules {
  const std::map<std::string, std::string>* apps = nullptr;  // app_id -> secret
  std::string sdkVersion;
  std::string hostVersion;  // empty: any
  int64_t nowMillis = 0;
  int64_t windowMillis = 0;
};

// Header values looked up case-insensitively by the caller.
struct EnvelopeHeaders {
  std::string contentType;
  std::string medium;
  std::string mediumType;
  std::string sysVersion;
  std::string phoneModel;
};

struct CheckedEnvelope {
  std::map<std::string, std::string> members;
  nlohmann::json data = nlohmann::json::object();  // empty object when absent or ""
  bool hasData = false;
  std::vector<std::pair<std::string, std::string>> photos;  // attachment name -> Base64 text
};

// The signing text and its digest, as the client computes them.
std::string signingText(const std::map<std::string, std::string>& members, const std::string& secret);
std::string sha256Hex(const std::string& bytes);

std::optional<Refusal> checkHeaders(const EnvelopeHeaders& h, bool upload, const EnvelopeRules& rules);

// Checks the members (strings or any JSON, as parsed) and, once the signature holds, records
// the bussNo in seen. On success returns the decoded envelope.
std::variant<CheckedEnvelope, Refusal> checkEnvelope(const std::map<std::string, nlohmann::json>& members,
                                                     const EnvelopeRules& rules, std::set<std::string>& seen);

}  // namespace mvs::test::service
