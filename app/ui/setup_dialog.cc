#include "ui/setup_dialog.h"

#include "ui/keyspark_app.h"

namespace keyspark {

// Placeholder bodies; the dialog is built in the next change.
SetupDialog::SetupDialog(KeysparkApp& a) : app(a) { app.root({"toplevel", path}); }
SetupDialog::~SetupDialog() { (void)app.root.call({"destroy", path}); }
void SetupDialog::refresh(std::optional<std::string>, std::optional<std::string>) {}
std::string SetupDialog::_device(std::string_view v, std::string_view) { return std::string(v); }
void SetupDialog::_sync_ptt_line() {}
bool SetupDialog::_apply() { return false; }
void SetupDialog::save() {}
void SetupDialog::test() {}
void SetupDialog::close() { (void)app.root.call({"destroy", path}); }
bool SetupDialog::open() const { return app.root({"winfo", "exists", path}).str() == "1"; }

}  // namespace keyspark
