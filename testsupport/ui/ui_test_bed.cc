/*
 * Builds a host with one key window and a driver, and lets tests close, replace or reopen what is
 * in it. setRoot drains the loop, so work already due has run when it returns.
 */
#include "testsupport/ui/ui_test_bed.h"

namespace mvs::test {

UiTestBed::UiTestBed(platform::ScreenMetrics metrics) {
  device.metrics = metrics;
  host = std::make_unique<ui::UiHost>(loop, device, &notifications);
  window = host->makeWindow();
  window->makeKeyAndVisible();
  driver = std::make_unique<ui::UiDriver>(*host);
}

UiTestBed::~UiTestBed() {
  // Kept objects, the driver and the window go while the host they were made with still exists.
  keptByHost.clear();
  driver.reset();
  window.reset();
  host.reset();
}

void UiTestBed::setRoot(std::shared_ptr<ui::ViewController> root) {
  window->setRootViewController(std::move(root));
  loop.drain();
}

void UiTestBed::closeWindow(bool keep) {
  // Shares ownership before the close, because window is reset below.
  if (keep) keptByHost.push_back(window);
  host->closeWindow(window.get());
  window.reset();
}

void UiTestBed::replaceRoot(bool keepOld) {
  if (keepOld) keptByHost.push_back(window->rootViewController());
  setRoot(std::make_shared<ui::ViewController>());
}

void UiTestBed::reopenWindow() {
  if (window) return;
  window = host->makeWindow();
  window->makeKeyAndVisible();
  setRoot(std::make_shared<ui::ViewController>());
}

}  // namespace mvs::test
