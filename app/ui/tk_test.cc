// The Tk binding: values pass as they are, handlers and timers, errors where they belong.
#include "ui/tk.h"

#include <gtest/gtest.h>

#include "ui/ui_test_env.h"

namespace keyspark {
namespace {

using testing::make_root;
using testing::pump_until;

TEST(Tk, TextsWithTclSyntaxPassLiterallyAndRunNothing) {
  auto root = make_root();
  ASSERT_TRUE(root);
  auto& tk = *root;
  tk({"set", "::ran", "0"});
  tk({"proc", "::mark", {}, "set ::ran 1"});
  const std::string texts[] = {"[mark]", "$::ran", "{unbalanced", "\\", "\"quoted\" [mark] $x {a} \\n", "[exec true]"};
  tk({"text", ".t"});
  for (const auto& s : texts) {
    tk({".t", "delete", "1.0", "end"});
    tk({".t", "insert", "end", s});
    EXPECT_EQ(tk({".t", "get", "1.0", "end-1c"}).str(), s);
    EXPECT_EQ(tk({"set", "::v", s}).str(), s);
  }
  EXPECT_EQ(tk({"set", "::ran"}).str(), "0");
}

TEST(Tk, HandlersStopTheBindingChainAndErrorsSurface) {
  auto root = make_root();
  ASSERT_TRUE(root);
  auto& tk = *root;
  std::vector<std::string> seen;
  tk.def("::ks_test_key", [&](std::span<Tcl_Obj* const> args) {
    seen.push_back(tk::Interp::arg(args, 0));
    return seen.back() == "a" ? tk::Flow::stop : tk::Flow::go_on;
  });
  tk({"entry", ".e"});
  tk({"pack", ".e"});
  tk({"bind", ".e", "<Key>", "::ks_test_key %K"});
  tk({"focus", "-force", ".e"});
  // Key events go to the focus window, which X sets asynchronously.
  ASSERT_TRUE(pump_until(tk, [&] { return tk({"focus"}).str() == ".e"; }));
  for (const char* k : {"a", "b"}) tk({"event", "generate", ".e", "<KeyPress>", "-keysym", k, "-when", "now"});
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(tk({".e", "get"}).str(), "b") << "a was stopped before the entry's own binding";
  EXPECT_FALSE(tk.call({"no_such_command"}).ok());
  EXPECT_THROW(tk({"no_such_command"}), tk::TclError);
}

TEST(Tk, TimersRunOnceAndCanBeCancelled) {
  auto root = make_root();
  ASSERT_TRUE(root);
  auto& tk = *root;
  int a = 0, b = 0;
  tk.after(1, [&] { ++a; });
  auto id = tk.after(1, [&] { ++b; });
  tk.cancel(id);
  EXPECT_EQ(id, 0u);
  EXPECT_TRUE(pump_until(tk, [&] { return a == 1; }));
  tk.update();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  std::string error;
  tk.on_background_error([&](const std::string& m) { error = m; });
  tk.after(0, [] { throw std::runtime_error("boom"); });
  EXPECT_TRUE(pump_until(tk, [&] { return !error.empty(); }));
  EXPECT_EQ(error, "boom");
}

TEST(Tk, CallbacksPendingWhenTheInterpreterGoesNeverRun) {
  int ran = 0;
  {
    auto root = make_root();
    ASSERT_TRUE(root);
    root->after_idle([&] { ++ran; });
    root->after(0, [&] { ++ran; });
  }
  // The idle queue is the thread's: a later event pass must not reach the freed callbacks.
  auto next = make_root();
  ASSERT_TRUE(next);
  next->update();
  EXPECT_EQ(ran, 0);
}

TEST(Tk, TextsComeBackAsStandardUtf8) {
  auto root = make_root();
  ASSERT_TRUE(root);
  auto& tk = *root;
  struct Case {
    const char* name;
    std::string given, utf8;
  };
  const Case cases[] = {
      // How a pasted or typed emoji reaches a widget: two surrogates of three bytes each.
      {"emoji as Tcl keeps it", "A\xED\xA0\xBD\xED\xB8\x80" "B", "A\xF0\x9F\x98\x80" "B"},
      {"emoji in standard form", "A\xF0\x9F\x98\x80" "B", "A\xF0\x9F\x98\x80" "B"},
      {"NUL as Tcl keeps it", "x\xC0\x80y", std::string("x\0y", 3)},
      {"two and three bytes", "\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tk::Obj(c.given).str(), c.utf8);
    // Through a widget, as an entry's text is read back and saved.
    tk({"entry", ".e"});
    tk({".e", "insert", 0, c.given});
    EXPECT_EQ(tk({".e", "get"}).str(), c.utf8);
    tk({"destroy", ".e"});
  }
}

}  // namespace
}  // namespace keyspark
