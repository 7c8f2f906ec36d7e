// The Tk binding: values pass as they are, handlers and timers, errors where they belong.
#include "ui/tk.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>
#include <string>
#include <set>
#include <memory>

#include "ui/ui_test_env.h"

namespace keyspark {
namespace {

using testing::make_root;
using testing::ManualClock;
using testing::pump_until;

// Because info commands answers an unknown name with an empty result rather than an error, "" here
// means the command is gone, even when its namespace was deleted as well.
std::string command_of(tk::Interp& tk, const char* name) { return tk({"info", "commands", name}).str(); }

TEST(Tk, TextsWithTclSyntaxPassLiterallyAndRunNothing) {
  auto root = make_root();
  ASSERT_TRUE(root);
  auto& tk = *root;
  // ::ran is the witness: ::mark sets it to 1, so it stays 0 as long as Tcl substitutes none of
  // the texts below.
  tk({"set", "::ran", "0"});
  tk({"proc", "::mark", {}, "set ::ran 1"});
  // Under evaluation, "[mark]" would call the proc, "$::ran" would turn into 0 and "{unbalanced"
  // would be a syntax error. Each must come back byte for byte instead.
  const std::string texts[] = {"[mark]", "$::ran", "{unbalanced", "\\", "\"quoted\" [mark] $x {a} \\n", "[exec true]"};
  tk({"text", ".t"});
  for (const auto& s : texts) {
    tk({".t", "delete", "1.0", "end"});
    tk({".t", "insert", "end", s});
    // A text widget keeps a newline of its own at the end; "end-1c" stops before it, so the
    // comparison sees just what was inserted.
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
  // Flow::stop reaches Tk as TCL_BREAK, which ends the event's walk through the widget's bindtags.
  // The handler does that for "a" and lets "b" pass.
  tk.def("::ks_test_key", [&](std::span<Tcl_Obj* const> args) {
    seen.push_back(tk::Interp::arg(args, 0));
    return seen.back() == "a" ? tk::Flow::stop : tk::Flow::go_on;
  });
  tk({"entry", ".e"});
  tk({"pack", ".e"});
  // This binding sits on the widget's own tag, which comes before the Entry class tag that inserts
  // the character. It is a script, in which Tk replaces %K by the keysym.
  tk({"bind", ".e", "<Key>", "::ks_test_key %K"});
  tk({"focus", "-force", ".e"});
  // Key events go to the focus window, which X sets asynchronously.
  ASSERT_TRUE(pump_until(tk, [&] { return tk({"focus"}).str() == ".e"; }));
  // "-when now" handles the event before the call returns, so both keys have been through the
  // handler when the expectations run.
  for (const char* k : {"a", "b"}) tk({"event", "generate", ".e", "<KeyPress>", "-keysym", k, "-when", "now"});
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(tk({".e", "get"}).str(), "b") << "a was stopped before the entry's own binding";
  // The same unknown command is tried both ways: ignoring_errors turns the TclError into an empty
  // optional, while the plain call lets it out.
  EXPECT_FALSE(tk.ignoring_errors({"no_such_command"}));
  EXPECT_THROW(tk({"no_such_command"}), tk::TclError);
  EXPECT_EQ(tk.ignoring_errors({"set", "::v", "x"})->str(), "x");
}

TEST(Tk, TimersRunOnceAndCanBeCancelled) {
  auto root = make_root();
  ASSERT_TRUE(root);
  auto& tk = *root;
  int a = 0, b = 0;
  tk.after(1, [&] { ++a; });
  auto id = tk.after(1, [&] { ++b; });
  // Both timers have the same delay, and the cancel comes before the event loop has run, so b can
  // stay 0 only if its entry really left the timer queue.
  tk.cancel(id);
  EXPECT_EQ(id, 0u);
  EXPECT_TRUE(pump_until(tk, [&] { return a == 1; }));
  // One more pass over the pending events gives a second run of the first timer, or a late run of
  // the cancelled one, the chance to show.
  tk.update();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  std::string error;
  tk.on_background_error([&](const std::string& m) { error = m; });
  // Interp::fire catches the exception and hands what() to the sink. No Tcl command is involved,
  // so the message arrives without the command prefix that a TclError carries.
  tk.after(0, [] { throw std::runtime_error("boom"); });
  EXPECT_TRUE(pump_until(tk, [&] { return !error.empty(); }));
  EXPECT_EQ(error, "boom");
}

TEST(Tk, CallbacksPendingWhenTheInterpreterGoesNeverRun) {
  int ran = 0;
  {
    // The block ends without an event pass, so both callbacks are still queued when ~Interp runs.
    // It has to take the idle call out of Tcl's queue and stop the timer on its clock before
    // freeing them.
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

// Desktops match the window to its desktop entry (StartupWMClass=Keyspark) by its class.
TEST(Tk, TheMainWindowsClassIsTheProgramsName) {
  // create() lowers the first letter for argv0, giving "keyspark", and Tk capitalises that into
  // the class "Keyspark". Setting argv0 after Tk_Init would be too late for the main window's
  // class.
  auto created = tk::Interp::create("Keyspark");
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_EQ((**created)({"winfo", "class", "."}).str(), "Keyspark");
}

TEST(Tk, TextsComeBackAsStandardUtf8) {
  auto root = make_root();
  ASSERT_TRUE(root);
  auto& tk = *root;
  struct Case {
    const char* name;
    std::string given, utf8;
  };
  // Worked through for the first case: ED A0 BD is D83D and ED B8 80 is DE00, so the character is
  // 10000 + (3D << 10) + 200 = 1F600 (hex), which is F0 9F 98 80. The literals are split before
  // "B" because a hex escape would swallow it as another digit. The NUL case needs an explicit
  // length, since a plain C string would end at the NUL.
  const Case cases[] = {
      // How a pasted or typed emoji reaches a widget: two surrogates of three bytes each.
      {"emoji as Tcl keeps it", "A\xED\xA0\xBD\xED\xB8\x80" "B", "A\xF0\x9F\x98\x80" "B"},
      {"emoji in standard form", "A\xF0\x9F\x98\x80" "B", "A\xF0\x9F\x98\x80" "B"},
      {"NUL as Tcl keeps it", "x\xC0\x80y", std::string("x\0y", 3)},
      {"two and three bytes", "\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No widget is involved here: this checks the conversion in str() alone, so a failure can be
    // told from one in the round trip below.
    EXPECT_EQ(tk::Obj(c.given).str(), c.utf8);
    // Through a widget, as an entry's text is read back and saved.
    tk({"entry", ".e"});
    tk({".e", "insert", 0, c.given});
    EXPECT_EQ(tk({".e", "get"}).str(), c.utf8);
    // The next case creates .e again, which Tk refuses while the old one exists.
    tk({"destroy", ".e"});
  }
}

TEST(Tk, CommandArgumentsArriveAsStandardUtf8) {
  auto root = make_root();
  ASSERT_TRUE(root);
  auto& tk = *root;
  std::vector<std::string> got;
  // The handler stores what arg() returns, not the Tcl_Obj itself, so the comparison covers the
  // conversion on the way into C++. Tcl makes the ::ks_test namespace along with the command.
  tk.def("::ks_test::arg", [&](tk::Interp::Args a) {
    got.push_back(tk::Interp::arg(a, 0));
    return tk::Flow::go_on;
  });
  // The entry reads this result as a boolean and accepts the edit on 1. That is why it is
  // registered with def_value: a command made by def leaves an empty result.
  tk.def_value("::ks_test::valid", [&](tk::Interp::Args a) {
    got.push_back(tk::Interp::arg(a, 0));
    return tk::Obj(1);
  });
  const std::string emoji = "A\xF0\x9F\x98\x80" "B";
  struct Case {
    const char* name;
    std::function<void()> pass;
    std::string expected;
  };
  const Case cases[] = {
      {"as the program gave it", [&] { tk({"::ks_test::arg", emoji}); }, emoji},
      {"after Tcl took it apart", [&] { tk({"::ks_test::arg", tk({"string", "range", emoji, 0, "end"})}); }, emoji},
      {"an entry's new text (%P)",
       [&] {
         // With "-validate key" the insert below calls the command before the text changes, and %P
         // stands for the text as it would become. Tk builds that argument itself, so it takes
         // another route than the direct calls.
         tk({"entry", ".e", "-validate", "key", "-validatecommand", "::ks_test::valid %P"});
         tk({".e", "insert", 0, emoji});
         tk({"destroy", ".e"});
       },
       emoji},
      {"NUL", [&] { tk({"::ks_test::arg", tk({"format", "x%cy", 0})}); }, std::string("x\0y", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    got.clear();
    c.pass();
    // Comparing with a one-element vector also checks that the handler ran exactly once for the
    // case.
    EXPECT_EQ(got, std::vector<std::string>{c.expected});
  }
}

TEST(Tk, HandlerExceptionsBecomeTclErrorsWithTheirMessage) {
  auto root = make_root();
  ASSERT_TRUE(root);
  auto& tk = *root;
  // The return type is spelled out because a body that only throws would be deduced as void, which
  // does not convert to Flow.
  tk.def("::ks_test::fails", [](tk::Interp::Args) -> tk::Flow { throw std::runtime_error("port gone"); });
  // Index 1 is the second word after the command name. Messages count from one, so a call with a
  // single argument reports "missing argument 2".
  tk.def("::ks_test::needs_two", [](tk::Interp::Args a) {
    (void)tk::Interp::int_arg(a, 1);
    return tk::Flow::go_on;
  });
  struct Case {
    std::vector<tk::Obj> command;
    const char* message;
  };
  const Case cases[] = {
      {{"::ks_test::fails"}, "port gone"},
      {{"::ks_test::needs_two", 1}, "missing argument 2"},
      {{"::ks_test::needs_two", 1, "x"}, "not a number: x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Obj::list quotes the words into a valid script for catch, which returns 1 for an error and
    // leaves the handler's bare message in ::msg.
    EXPECT_EQ(tk({"catch", tk::Obj::list(c.command), "::msg"}).str(), "1");
    EXPECT_EQ(tk({"set", "::msg"}).str(), c.message);
    try {
      tk(c.command);
      ADD_FAILURE() << "no TclError";
    } catch (const tk::TclError& e) {
      // operator() puts the command's words in front, as in "::ks_test::needs_two 1 x: not a
      // number: x", so here the message is just the ending.
      EXPECT_TRUE(std::string(e.what()).ends_with(std::string(": ") + c.message)) << e.what();
    }
  }
}

TEST(Tk, TclFreesAHandlerWhenItsCommandGoesEvenWhileItRuns) {
  auto root = make_root();
  ASSERT_TRUE(root);
  auto& tk = *root;
  const char* name = "::ks_test::cmd";
  struct Case {
    const char* how;
    std::function<void()> remove;
  };
  // Four ways for a command to go, all of which end in Interp::delete_command. It frees the
  // handler through Tcl_EventuallyFree, which waits for the Tcl_Release at the end of run_command
  // if the handler is running.
  const Case cases[] = {
      {"undef", [&] { tk.undef(name); }},
      {"rename to nothing", [&] { tk({"rename", name, ""}); }},
      {"namespace deleted", [&] { tk({"namespace", "delete", "::ks_test"}); }},
      {"defined anew", [&] { tk.def(name, [](tk::Interp::Args) { return tk::Flow::go_on; }); }},
  };
  for (const Case& c : cases) {
    for (const bool inside : {false, true}) {
      SCOPED_TRACE(std::string(c.how) + (inside ? ", from inside" : ""));
      // The handler's capture: it lives exactly as long as the handler.
      auto count = std::make_shared<int>(0);
      const std::weak_ptr<int> watch = count;
      tk.def(name, [&c, inside, count](tk::Interp::Args) {
        if (inside) c.remove();
        ++*count;  // after its own command went: ASan reports a handler freed too early
        return tk::Flow::go_on;
      });
      // With the test's own reference dropped, the handler's copy is the last one, so watch
      // expires at the moment the handler is freed.
      count.reset();
      tk({name});
      // Removed from inside, the handler is freed by the time the call returns; otherwise it must
      // still be there, ready for another call.
      EXPECT_EQ(watch.expired(), inside);
      if (!inside) c.remove();
      EXPECT_TRUE(watch.expired()) << "the handler outlived its command";
      // The "defined anew" case leaves its replacement under the name, so it is cleared before the
      // next round. For the other cases there is nothing left to delete, which undef accepts.
      tk.undef(name);
      EXPECT_EQ(command_of(tk, name), "");
    }
  }
}

TEST(Tk, BackgroundErrorsOfBindingsAndTimersReachTheSink) {
  auto root = make_root();
  ASSERT_TRUE(root);
  auto& tk = *root;
  std::vector<std::string> seen;
  tk.on_background_error([&](const std::string& m) { seen.push_back(m); });
  tk.def("::ks_test::fails", [](tk::Interp::Args) -> tk::Flow { throw std::runtime_error("handler failed"); });
  tk({"frame", ".f", "-width", 10, "-height", 10});
  tk({"pack", ".f"});
  // Tk delivers the events of a window once it is on the screen.
  ASSERT_TRUE(pump_until(tk, [&] { return tk({"winfo", "ismapped", ".f"}).str() == "1"; }));
  tk({"bind", ".f", "<<Script>>", "error {binding failed}"});
  tk({"bind", ".f", "<<Handler>>", "::ks_test::fails"});
  struct Case {
    const char* name;
    std::function<void()> cause;
    const char* message;
  };
  // The first three reach the sink through the bgerror command that the constructor installs. The
  // last two never pass through a Tcl script: Interp::fire catches them and calls background_error
  // directly.
  const Case cases[] = {
      {"binding script", [&] { tk({"event", "generate", ".f", "<<Script>>", "-when", "now"}); }, "binding failed"},
      {"C++ handler of a binding", [&] { tk({"event", "generate", ".f", "<<Handler>>", "-when", "now"}); },
       "handler failed"},
      {"Tcl timer", [&] { tk({"after", 0, "error {Tcl timer failed}"}); }, "Tcl timer failed"},
      {"C++ timer", [&] { tk.after(0, [] { throw std::runtime_error("timer failed"); }); }, "timer failed"},
      {"idle callback", [&] { tk.after_idle([] { throw std::runtime_error("idle failed"); }); }, "idle failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    c.cause();
    // Tcl reports a binding's error later from the event loop, not during "event generate", so the
    // loop has to turn before the sink hears of it.
    EXPECT_TRUE(pump_until(tk, [&] { return !seen.empty(); }));
    EXPECT_EQ(seen, std::vector<std::string>{c.message});
  }
  // A sink that fails itself throws nothing into Tcl's frames.
  tk.on_background_error([](const std::string&) { throw std::runtime_error("sink failed"); });
  tk.after(0, [] { throw std::runtime_error("lost?"); });
  // The check is that this returns: background_error catches the sink's exception and prints both
  // messages to standard error instead.
  tk.update();
  // A sink of nothing is the first one again, which prints.
  tk.on_background_error(nullptr);
  EXPECT_TRUE(tk.background_sink());
}

TEST(Tk, TimersRunOnTheirClockInTheOrderTheyFallDue) {
  auto clock = std::make_shared<ManualClock>();
  auto root = make_root(clock);
  ASSERT_TRUE(root);
  auto& tk = *root;
  const double t0 = tk.now();
  std::vector<std::string> order;
  double at_30 = 0;
  tk.after(30, [&] {
    order.push_back("30");
    at_30 = tk.now();
    tk.after(0, [&] { order.push_back("30+0"); });
    tk.after(50, [&] { order.push_back("30+50"); });
  });
  // Two timers due at the same moment must run in the order they were started, hence the a and b.
  tk.after(10, [&] { order.push_back("10a"); });
  tk.after(10, [&] { order.push_back("10b"); });
  auto cancelled = tk.after(20, [&] { order.push_back("20"); });
  tk.cancel(cancelled);
  tk.update();
  EXPECT_TRUE(order.empty()) << "real time does not move this clock";
  clock->advance(29);
  EXPECT_EQ(order, (std::vector<std::string>{"10a", "10b"}));
  EXPECT_NEAR(tk.now() - t0, 0.029, 1e-9);
  // The clock reaches 30, and the timer started there with no delay is due at 30 too, so it runs
  // within the same advance.
  clock->advance(1);
  EXPECT_EQ(order, (std::vector<std::string>{"10a", "10b", "30", "30+0"}));
  EXPECT_NEAR(at_30 - t0, 0.030, 1e-9) << "a timer reads its own time";
  // The last timer was started at 30 and is due at 80. This step stops at 79, one short, and the
  // next one reaches it.
  clock->advance(49);
  EXPECT_EQ(order.size(), 4u);
  clock->advance(1);
  EXPECT_EQ(order.back(), "30+50");
  EXPECT_EQ(clock->waiting(), 0u);
}

// ---- WindowScope ----

TEST(Tk, AWindowScopeEndsWithItsWindowAndTellsItsOwnerOnce) {
  auto clock = std::make_shared<ManualClock>();
  auto root = make_root(clock);
  ASSERT_TRUE(root);
  auto& tk = *root;
  struct Case {
    const char* how;
    const char* parent;  // the toplevel the scope's window sits in, or none
    std::function<void(const std::string& w)> end;
  };
  const Case cases[] = {
      {"destroyed", nullptr, [&](const std::string& w) { tk({"destroy", w}); }},
      {"with its parent", ".p", [&](const std::string&) { tk({"destroy", ".p"}); }},
      {"by its own button", nullptr, [&](const std::string& w) { tk({w + ".close", "invoke"}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    if (c.parent) tk({"toplevel", c.parent});
    const std::string w = std::string(c.parent ? c.parent : "") + ".w";
    tk({"toplevel", w});
    tk({"toplevel", w + ".child"});
    // A button lists its toplevel among its bindtags, so a <Destroy> binding on the window's own
    // name would also fire for the button. Destroying it below shows that the scope's tag does
    // not.
    tk({"button", w + ".b"});
    int told = 0, ran = 0;
    tk::WindowScope scope(tk, w, [&] { ++told; });
    scope.def("::ks_test::cmd", [](tk::Interp::Args) { return tk::Flow::go_on; });
    scope.def_value("::ks_test::value", [](tk::Interp::Args) { return tk::Obj(1); });
    // In the button case this handler deletes its own command: the destroy ends the scope, which
    // deletes its commands while this one is still on the stack. w is captured by value for that
    // reason among others: it is the lambda's own copy.
    scope.def("::ks_test::close", [&tk, w](tk::Interp::Args) {
      tk({"destroy", w});
      return tk::Flow::go_on;
    });
    tk({"button", w + ".close", "-command", "::ks_test::close"});
    scope.after(100, [&] { ++ran; });
    // Children end without the scope.
    tk({"destroy", w + ".child", w + ".b"});
    EXPECT_EQ(told, 0);
    EXPECT_FALSE(scope.destroyed());
    EXPECT_EQ(command_of(tk, "::ks_test::cmd"), "::ks_test::cmd");

    // The <Destroy> binding runs within the destroy call and leads to _ended(), so the results can
    // be checked at once without an event pass.
    c.end(w);
    EXPECT_EQ(told, 1);
    EXPECT_TRUE(scope.destroyed());
    for (const char* cmd : {"::ks_test::cmd", "::ks_test::value", "::ks_test::close"}) {
      EXPECT_EQ(command_of(tk, cmd), "") << cmd;
    }
    // The timer was due at 100; going to 200 would have run it had it still been waiting.
    clock->advance(200);
    EXPECT_EQ(ran, 0) << "the timer went with the window";
    EXPECT_EQ(scope.after(0, [&] { ++ran; }), 0u);
    clock->advance(1);
    EXPECT_EQ(ran, 0);
    // This runs the idle callback that removes the tag's binding and frees its number, before the
    // next case makes a scope.
    tk.update();
  }
}

TEST(Tk, AnOwnerThatLetsGoOfItsScopeKeepsTheWindowAndHearsNothingMore) {
  auto clock = std::make_shared<ManualClock>();
  auto root = make_root(clock);
  ASSERT_TRUE(root);
  auto& tk = *root;
  tk({"toplevel", ".w"});
  // The list as it was before the scope puts its tag in front; after the scope goes it must read
  // the same again.
  const std::string tags = tk({"bindtags", ".w"}).str();
  int told = 0, ran = 0;
  auto scope = std::make_unique<tk::WindowScope>(tk, ".w", [&] { ++told; });
  scope->def("::ks_test::cmd", [](tk::Interp::Args) { return tk::Flow::go_on; });
  scope->after(10, [&] { ++ran; });
  EXPECT_NE(tk({"bindtags", ".w"}).str(), tags);
  scope.reset();
  EXPECT_EQ(tk({"winfo", "exists", ".w"}).str(), "1");
  EXPECT_EQ(tk({"bindtags", ".w"}).str(), tags);
  EXPECT_EQ(command_of(tk, "::ks_test::cmd"), "");
  clock->advance(20);
  EXPECT_EQ(ran, 0);
  // The scope is gone but its window is not. Ending the window now must not reach the freed
  // object, which holds because the destructor removed the binding and the entry in the live
  // table.
  tk({"destroy", ".w"});
  EXPECT_EQ(told, 0);

  // destroy() takes the window along, and tells nobody: the owner asked for it.
  tk({"toplevel", ".w"});
  tk::WindowScope own(tk, ".w", [&] { ++told; });
  own.def("::ks_test::cmd", [](tk::Interp::Args) { return tk::Flow::go_on; });
  // The scope still ends through the window's <Destroy> binding, inside this call; silent_, set
  // beforehand, is what keeps the callback from running.
  own.destroy();
  EXPECT_TRUE(own.destroyed());
  EXPECT_EQ(tk({"winfo", "exists", ".w"}).str(), "0");
  EXPECT_EQ(command_of(tk, "::ks_test::cmd"), "");
  EXPECT_EQ(told, 0);
  tk.update();
}

TEST(Tk, AWindowClosedFromItsOwnCommandMayDropItsScopeThere) {
  auto root = make_root();
  ASSERT_TRUE(root);
  auto& tk = *root;
  tk({"toplevel", ".w"});
  tk({"button", ".w.close", "-command", "::ks_test::close"});
  auto count = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = count;
  // Declared empty first, because the callback captures the variable itself and resets whatever it
  // holds by then.
  std::unique_ptr<tk::WindowScope> scope;
  // The owner lets go of the scope when it hears of the end, inside the running command.
  scope = std::make_unique<tk::WindowScope>(tk, ".w", [&] { scope.reset(); });
  // The destroy runs _ended(), whose callback deletes the scope before the destroy returns.
  // _ended() runs that callback from a local copy and touches no member afterwards, and
  // Tcl_Preserve keeps this handler and its count until it returns.
  scope->def("::ks_test::close", [&tk, count](tk::Interp::Args) {
    tk({"destroy", ".w"});
    ++*count;  // its scope and its command are gone by now: ASan sees a handler freed too early
    return tk::Flow::go_on;
  });
  count.reset();
  tk({".w.close", "invoke"});
  EXPECT_EQ(scope, nullptr);
  EXPECT_TRUE(watch.expired());
  tk.update();
}

TEST(Tk, WindowsMadeAgainAndAgainReuseTheirScopesTags) {
  // Tk keeps every tag name it has seen until the process ends: a new name for each window's
  // scope grew the program by a little with every dialog opened.
  auto root = make_root();
  ASSERT_TRUE(root);
  auto& tk = *root;
  std::set<std::string> tags;
  for (int round = 0; round < 40; ++round) {
    // Five scopes are alive together before the first one ends, so a round needs five different
    // numbers.
    std::vector<std::unique_ptr<tk::WindowScope>> scopes;
    for (int i = 0; i < 5; ++i) {
      const std::string w = ".w" + std::to_string(i);
      tk({"toplevel", w});
      scopes.push_back(std::make_unique<tk::WindowScope>(tk, w));
      for (const tk::Obj& t : tk({"bindtags", w}).items()) {
        if (t.str().starts_with("KsScope")) tags.insert(t.str());
      }
    }
    // Half end with their window, half with their owner.
    for (int i = 0; i < 5; ++i) {
      // Windows 0, 2 and 4 end their scopes through <Destroy>, and 1 and 3 lose the scope first.
      // The two paths give the number back differently: the destructor at once, _ended() from an
      // idle callback.
      if (i % 2 == 0) {
        tk({"destroy", ".w" + std::to_string(i)});
      } else {
        scopes[static_cast<std::size_t>(i)].reset();
        tk({"destroy", ".w" + std::to_string(i)});
      }
    }
    scopes.clear();
    // Without this pass the three numbers from _ended() would not be free yet, and the next round
    // would have to take new ones.
    tk.update();
  }
  // Five numbers going round are enough for this pattern, so 10 leaves some room, while a fresh
  // tag for each window would give 200.
  EXPECT_LE(tags.size(), 10u) << "tags used for 200 windows, 5 at a time";
}

}  // namespace
}  // namespace keyspark
