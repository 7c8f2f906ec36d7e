#include "ui/macro_window.h"

#include "ui/keyspark_app.h"

namespace keyspark {

// Placeholder bodies; the window is built in the next change.
MacroWindow::MacroWindow(KeysparkApp& a) : app(a) { app.root({"toplevel", path}); }
MacroWindow::~MacroWindow() { (void)app.root.call({"destroy", path}); }
void MacroWindow::refresh() {}
void MacroWindow::insert(int) {}
void MacroWindow::edit(int) {}
std::string MacroWindow::position() const { return "+0+0"; }
bool MacroWindow::exists() const { return app.root({"winfo", "exists", path}).str() == "1"; }

}  // namespace keyspark
