#include "ui/qso_row.h"

#include "settings/field_tables.h"
#include "ui/fonts.h"

namespace keyspark {

void QsoRow::build(tk::WindowScope& scope, QsoActions& actions, std::vector<std::unique_ptr<Tooltip>>& tips) {
  scope.def("::ks::upper", [this](auto a) {
    if (HintEntry* e = HintEntry::at(root_, tk::Interp::arg(a, 0))) e->upper_live();
    return tk::Flow::go_on;
  });
  scope.def("::ks::upper_later", [this](auto a) {
    const std::string p = tk::Interp::arg(a, 0);
    // The entry's own paste runs after this binding: capitals once it has.
    root_.after_idle([&root = root_, p] {
      if (HintEntry* e = HintEntry::at(root, p)) e->upper_live();
    });
    return tk::Flow::go_on;
  });
  scope.def("::ks::paste_field", [this, &actions](auto a) {
    const std::string p = tk::Interp::arg(a, 0);
    for (const auto& [key, e] : entries_) {
      if (e->path() == p) actions.paste_field(key);
    }
    return tk::Flow::stop;
  });
  scope.def("::ks::send_field", [&actions](auto a) {
    actions.send_field(tk::Interp::arg(a, 0));
    return tk::Flow::go_on;
  });

  root_({"frame", path});
  root_({"pack", path, "-side", "top", "-fill", "x", "-padx", 6, "-pady", tk::Obj::list({0, 3})});
  for (const QsoField& f : QSO_FIELDS) {
    const std::string key(f.key);
    const std::string entry = std::string(path) + ".e_" + key, send = std::string(path) + ".b_" + key;
    entries_[key] = std::make_unique<HintEntry>(root_, entry, std::string(f.hint),
                                               std::vector<tk::Obj>{"-width", f.width, "-font", font({MONO_FONT, 11})});
    root_({"pack", entry, "-side", "left", "-padx", tk::Obj::list({0, 2}), "-ipady", 1});
    root_({"button", send, "-command", tk::Obj::list({"::ks::send_field", key}), "-text", "Send", "-font",
           font(TOP_BTN_FONT), "-takefocus", 0, "-pady", 0, "-padx", 4});
    root_({"pack", send, "-side", "left", "-padx", tk::Obj::list({0, 6})});
    const std::string first_word(f.hint.substr(0, f.hint.find(' ')));
    const std::string how = f.empty_value.empty() ? "nothing" : "'" + std::string(f.empty_value) + "'";
    tips.push_back(std::make_unique<Tooltip>(root_, send,
                                             "Send the " + first_word + " field (empty field: sends " + how +
                                                 ")\nIn macros: " + std::string(f.placeholder)));
    tips.push_back(std::make_unique<Tooltip>(root_, entry, "Right-click: paste the clipboard into this field"));
    root_({"bind", entry, "<Return>", "::ks::focus_text"});
    root_({"bind", entry, "<KeyRelease>", "+::ks::upper %W"});
    root_({"bind", entry, "<<Paste>>", "+::ks::upper_later %W"});
    root_({"bind", entry, "<Button-3>", "::ks::paste_field %W"});
    root_({"bind", entry, "<Escape>", "::ks::hold"});
    for (const char* ev : {"<F1>", "<F2>", "<F3>", "<F4>", "<F5>", "<F6>", "<F7>", "<F8>", "<F9>", "<F10>", "<F11>",
                           "<F12>"}) {
      root_({"bind", entry, ev, "::ks::macro %K %s"});
    }
  }
}

QsoValues QsoRow::values() const {
  QsoValues v;
  for (const auto& [key, e] : entries_) v[key] = e->value();
  return v;
}

void QsoRow::set(std::string_view key, std::string_view text) {
  if (auto it = entries_.find(key); it != entries_.end()) it->second->set_value(text);
}

void QsoRow::clear() {
  for (auto& [key, e] : entries_) e->clear();
}

}  // namespace keyspark
