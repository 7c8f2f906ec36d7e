// The display for the window tests: a private Xvfb server, started once for the test program.
#pragma once

#include <memory>
#include <string>

#include "ui/tk.h"

namespace keyspark::testing {

/// Starts Xvfb on a free display and points DISPLAY at it, unless the test program already runs
/// on one (KEYSPARK_TEST_DISPLAY=keep). Registered by the window tests' main.
void start_test_display();

/// A fresh interpreter with Tk for one test; Tcl errors in callbacks fail the test.
std::unique_ptr<tk::Interp> make_root();

/// Runs the event loop until `done` is true or `timeout` seconds have passed; returns `done()`.
template <class Done>
bool pump_until(tk::Interp& root, Done done, double timeout = 5.0);

}  // namespace keyspark::testing

#include "ui/ui_test_env-inl.h"
