// A liveness check a test plays: 0.05 s after it is opened it hands over the photo and video it
// was given (tests give a Debian face photo as JPEG 0.6, Base64, and a small file); the test then closes the success panel, retries
// or gives up after a failure panel, or refuses access. Panels go to the host's event log.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/ui/ui_host.h"
#include "screens/identity/IdentityPorts.h"

namespace mvs::test {

class ScriptedFaceLiveness : public FaceLivenessPort {
 public:
  static constexpr const char* kSubject = "ScriptedLiveness";
  static constexpr platform::Duration kHandOverDelay{50};

  ScriptedFaceLiveness(ui::UiHost& host, std::optional<std::string> photo, std::optional<std::string> video)
      : photo(std::move(photo)), video(std::move(video)), host_(host) {}

  void faceLivingCheck(const std::shared_ptr<ui::ViewController>& currentVC, FaceLiveSuccessHandler handler,
                       std::function<void()> success, MERQFailureBlock failure) override;

  // What the next hand-overs carry.
  std::optional<std::string> photo;
  std::optional<std::string> video;
  // The check refuses camera access instead of handing over.
  bool refuseAccess = false;

  // The user closes the success panel / retries / gives up after a failure panel.
  void close();
  void retry();
  void giveUp();

  int opened() const { return opened_; }
  int handOvers() const { return handOvers_; }
  // "success" or "failure:<message>" once the handler answered, else empty.
  const std::string& panel() const { return panel_; }
  ui::ViewController* presentedOn() const { return presentedOn_.get(); }

 private:
  void handOver();
  ui::UiHost& host_;
  FaceLiveSuccessHandler handler_;
  std::function<void()> success_;
  MERQFailureBlock failure_;
  std::shared_ptr<ui::ViewController> presentedOn_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  int opened_ = 0;
  int handOvers_ = 0;
  std::string panel_;
};

}  // namespace mvs::test
