// The prosign popup of the top row and the editor's context menu.
#include "ui/keyspark_app.h"

namespace keyspark {

void KeysparkApp::_ps_enter() {}
void KeysparkApp::_ps_leave() {}
void KeysparkApp::_ps_open() {}
bool KeysparkApp::_ps_inside(const std::string&, int, int) { return false; }
void KeysparkApp::_ps_poll() {}
void KeysparkApp::_ps_pick(std::string_view) {}
void KeysparkApp::_ps_close() {}
std::string KeysparkApp::_prosign_menu(bool) { return ""; }
std::optional<KeysparkApp::Word> KeysparkApp::word_at(int, int) { return std::nullopt; }
tk::Flow KeysparkApp::text_menu(int, int, int, int) { return tk::Flow::stop; }
void KeysparkApp::word_to_field(std::string_view, std::string_view) {}

}  // namespace keyspark
