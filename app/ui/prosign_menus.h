// The prosign popup of the top row and the editor's context menu.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ui/send_editor.h"
#include "ui/tk.h"

namespace keyspark {

/// Owns the "Prosigns" label's popup (its hover delay and the pointer watch that closes it) and
/// the editor's right-click menu with the word it offers to the QSO fields.
class ProsignMenus {
 public:
  /// `focus_text` gives the editor the keyboard focus; `to_field` puts a text into a QSO field.
  ProsignMenus(tk::Interp& root, SendEditor& editor, std::function<void()> focus_text,
               std::function<void(std::string_view key, std::string_view text)> to_field);
  /// Closes the popup and the menu and cancels their timers.
  ~ProsignMenus();
  ProsignMenus(const ProsignMenus&) = delete;
  ProsignMenus& operator=(const ProsignMenus&) = delete;

  /// Makes the commands in `scope` and the label at the right of the top row.
  void build(tk::WindowScope& scope);

  void open_popup();
  void close_popup();
  /// The popup's window while it is shown, else empty.
  const std::string& popup() const { return popup_; }

  struct Word {
    std::string word, start, end;
  };
  /// The word under the editor's point (x, y), without the punctuation around it.
  std::optional<Word> word_at(int x, int y);
  /// Right click at (x, y) in the editor: the word menu over a word, else the prosigns and editing.
  tk::Flow text_menu(int x, int y, int x_root, int y_root);
  /// A word taken from the text, in capitals and cut to a field's length, into the field `key`.
  void word_to_field(std::string_view key, std::string_view word);

  static constexpr const char* label = ".top.ps";
  static constexpr const char* popup_path = ".ps_popup";
  static constexpr const char* menu_path = ".ks_menu";

 private:
  void _enter();
  void _leave();
  bool _inside(const std::string& widget, int x, int y);
  void _poll();
  void _pick(std::string_view ps);
  /// Builds the prosign menu (with the editing entries when `with_edit`) and returns its path.
  std::string _prosign_menu(bool with_edit);

  tk::Interp& root_;
  SendEditor& editor_;
  std::function<void()> focus_text_;
  std::function<void(std::string_view, std::string_view)> to_field_;
  std::string popup_;
  tk::Interp::TimerId open_job_ = 0;
  tk::Interp::TimerId poll_job_ = 0;
  double closed_at_ = -1e9;
  int outside_ = 0;
  /// The word the context menu offers to the QSO fields.
  std::string menu_word_;
};

}  // namespace keyspark
