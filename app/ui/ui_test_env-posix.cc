// Xvfb for the window tests: started with -displayfd, so it picks a display number that is free,
// and ended when the test program ends.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "ui/private_display.h"
#include "ui/ui_test_env.h"

namespace keyspark::testing {

namespace {

// Lives until the test program ends; its destructor then ends the server.
std::unique_ptr<PrivateDisplay> display;

}  // namespace

void start_test_display() {
  if (const char* keep = std::getenv("KEYSPARK_TEST_DISPLAY"); keep && std::string(keep) == "keep") return;
  try {
    display = std::make_unique<PrivateDisplay>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::abort();
  }
  setenv("DISPLAY", display->display().c_str(), 1);
}

std::unique_ptr<tk::Interp> make_root(std::shared_ptr<tk::Clock> clock) {
  auto root = tk::Interp::create("keyspark-test");
  if (!root.ok()) {
    ADD_FAILURE() << "Tk: " << root.error();
    return nullptr;
  }
  std::unique_ptr<tk::Interp> interp = std::move(root).value();
  interp->on_background_error([](const std::string& message) { ADD_FAILURE() << "Tcl error: " << message; });
  if (clock) interp->set_clock(std::move(clock));
  return interp;
}

}  // namespace keyspark::testing
