// The host application's walk: the library's facade, operations and screens over HTTPS against
// a running test service, the screens driven as a person would.
#pragma once

#include <string>

namespace mvs::demo {

struct HostWalkOptions {
  std::string serviceUrl;  // the main service's base URL
  std::string caFile;      // PEM of the CA that the service's TLS and RSA certificates chain to
  std::string sm2CaFile;   // PEM of the CA of the SM2 certificates; empty: no SM2 walk
  std::string appId;
  std::string appSecret;
  // The test service's control listener: where the demo reads the SMS the service "sent".
  std::string controlUrl;
  std::string controlToken;
  std::string screensDir;  // a PNG of each screen as it shows; empty: none
};

// Steps are printed and counted through report(); a failed step ends the walk.
void hostWalk(const HostWalkOptions& options);

}  // namespace mvs::demo
