/*
 * Shows how long each switch of the keying line takes and how late it starts, and advises on the
 * adapter's latency timer when the delays are too long for the speed. The constructor builds the
 * window and calls refresh(), which adds new samples to the ones kept, turns them into statistics,
 * updates the labels, redraws the plot and sets the timer for the next round. That chain goes on
 * until open() is false. Closing by command and destruction share one teardown, which also hands
 * the input grab back to the parent.
 */
#include "ui/keying_check_window.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "keying/usb_latency.h"
#include "ui/fonts.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace keyspark {

using tk::Obj;

namespace {

// Lies in the namespace that _dismantle() deletes. The Close button, Escape and the window
// manager's close request all run it, so they end in the same close().
constexpr const char* CMD_CLOSE = "::ks::kcheck::close";

// Takes seconds, as the samples and the dot are: 0.0048 gives "4.80 ms", or "4.8 ms" with one
// decimal.
std::string ms(double seconds, int decimals = 2) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f ms", decimals, seconds * 1000.0);
  return buf;
}

// Without samples there are no percentiles to show, so the line says so instead of printing zeros
// that would look like measurements.
std::string figures(const char* what, const SpreadStats& s) {
  if (s.n == 0) return std::string(what) + ": no switches yet";
  return std::string(what) + ":  p50 " + ms(s.p50) + "   p99 " + ms(s.p99) + "   max " + ms(s.max) + "   (" +
         std::to_string(s.n) + " switches)";
}

}  // namespace

// An empty result means the switches are fast enough. A `latency` without a value means the timer
// could not be read, which changes the Linux text but not the Windows one.
std::string slow_switch_advice(double p99, double dot, int wpm, std::string_view port, std::optional<int> latency,
                               bool windows) {
  if (!switch_too_slow(p99, dot)) return {};
  std::string out = "The line switches are slow: p99 " + ms(p99) + " is more than 10 % of a dot (" + ms(dot, 1) +
                    " at " + std::to_string(wpm) + " WPM), so the keying sounds choppy. A USB serial adapter holds "
                    "each change of a line until its latency timer runs out; set the timer to 1 ms.\n";
  if (windows) {
    out += "Device Manager → Ports (COM & LPT) → the adapter → Port Settings → Advanced → Latency Timer (msec) = 1";
    return out;
  }
  // With no port chosen the advice still needs a device for its command, so ttyUSB0 serves as the
  // example.
  const std::string tty = port.empty() ? "ttyUSB0" : tty_name(port);
  const std::string file = latency_timer_path("/dev/" + tty);
  out += latency ? "Latency timer of " + tty + " now: " + std::to_string(*latency) + " ms.\n"
                 : file + " cannot be read: is " + tty + " a USB serial adapter?\n";
  out += "echo 1 | sudo tee " + file;
  return out;
}

// "Up to" is the p99, not the maximum: about one switch in a hundred may take longer.
std::string slow_switch_toast(double p99, double dot) {
  return "Keying may sound choppy: the serial adapter delays each switch by up to " + ms(p99, 1) + " (a dot is " +
         ms(dot, 1) + "). See Keying check for the fix.";
}

// The first refresh() fills the labels and also starts the timer chain, so it has to follow
// _build(), which makes the widgets and the scope it uses.
KeyingCheckWindow::KeyingCheckWindow(tk::Interp& root, KeyingCheckSource source, std::string parent,
                                     std::function<void()> closed)
    : root_(root), source_(std::move(source)), parent_(std::move(parent)), closed_cb_(std::move(closed)) {
  _build();
  refresh();
}

// Takes the window down without calling closed_cb_; only a close while the object lives is
// reported.
KeyingCheckWindow::~KeyingCheckWindow() {
  if (!closed_) _dismantle();
}

void KeyingCheckWindow::_build() {
  tk::Interp& r = root_;
  const Obj ui = font(UI_FONT);
  r({"toplevel", path, "-padx", 12, "-pady", 10});
  // Kept hidden until it is filled, placed and themed, so that it does not flash up half built or
  // jump to its place.
  r({"wm", "withdraw", path});
  scope_ = std::make_unique<tk::WindowScope>(r, path, [this] {
    // Closed by the window manager or with its parent.
    closed_ = true;
    if (closed_cb_) closed_cb_();
  });
  scope_->def(CMD_CLOSE, [this](auto) {
    close();
    return tk::Flow::go_on;
  });
  r({"wm", "title", path, "Keyspark - Keying check"});
  r({"wm", "transient", path, parent_});
  r({"wm", "protocol", path, "WM_DELETE_WINDOW", CMD_CLOSE});
  r({"frame", ".kcheck.fig"});
  r({"grid", ".kcheck.fig", "-row", 0, "-column", 0, "-sticky", "w"});
  for (const char* l : {delay_label, error_label, scale_label}) {
    r({"label", l, "-text", "", "-font", ui, "-anchor", "w", "-justify", "left"});
    r({"pack", l, "-side", "top", "-anchor", "w"});
  }
  r({"canvas", plot, "-width", PLOT_W, "-height", PLOT_H, "-highlightthickness", 1});
  r({"grid", plot, "-row", 1, "-column", 0, "-pady", 8});
  r({"label", advice_label, "-text", "", "-font", ui, "-anchor", "w", "-justify", "left", "-wraplength", PLOT_W});
  r({"grid", advice_label, "-row", 2, "-column", 0, "-sticky", "w"});
  r({"button", close_button, "-text", "Close", "-width", 10, "-command", CMD_CLOSE, "-font", ui});
  r({"grid", close_button, "-row", 3, "-column", 0, "-sticky", "e", "-pady", Obj::list({8, 0})});
  r({"bind", path, "<Escape>", CMD_CLOSE});
  // Over its parent, a little down and to the right, so that both stay in sight.
  if (r.ignoring_errors({"winfo", "exists", parent_}).value_or(Obj(0)).str() == "1") {
    const std::string x = r({"winfo", "rootx", parent_}).str(), y = r({"winfo", "rooty", parent_}).str();
    // The "+" stays in front of a negative number: a parent at -100 gives "+-60", which Tk reads
    // as a place beyond the left or top edge of the screen.
    r.ignoring_errors({"wm", "geometry", path, "+" + std::to_string(std::stoll(x) + 40) + "+" + std::to_string(std::stoll(y) + 40)});
  }
  theme_window(r, path);
  r({"wm", "deiconify", path});
  // Above a modal parent it takes the input while it is open.
  r({"update", "idletasks"});
  // Tk refuses a grab on a window that is not viewable yet. The window works without one, so a
  // failure is ignored.
  r.ignoring_errors({"grab", "set", path});
}

void KeyingCheckWindow::refresh() {
  if (!open()) return;
  // read_to_ is both the place to start from and the place where the new position is stored, so
  // samples already taken are not added twice.
  std::vector<SwitchSample> fresh = source_.stats().read(read_to_, &read_to_);
  samples_.insert(samples_.end(), fresh.begin(), fresh.end());
  // Drops the oldest samples first, which bounds both the memory and the work of each redraw while
  // the window stays open.
  if (samples_.size() > KeyingStats::kCapacity) {
    samples_.erase(samples_.begin(), samples_.end() - static_cast<std::ptrdiff_t>(KeyingStats::kCapacity));
  }
  const double dot = source_.dot();
  // The bins follow the current speed: a dot of 48 ms gives bins of 2.4 ms. All samples kept are
  // sorted anew each time, so a change of speed leaves no mixed bins.
  const SwitchStats stats = switch_stats(samples_, dot / BINS, BINS);
  tk::Interp& r = root_;
  const Theme& th = theme(r);
  r({delay_label, "configure", "-text", figures("Switch delay (return - start)", stats.delay)});
  r({error_label, "configure", "-text", figures("Timing error (start - due)", stats.error)});
  r({scale_label, "configure", "-text",
     "Scale: one dot at " + std::to_string(source_.wpm()) + " WPM = " + ms(dot, 1) + "; a tenth of it = " +
         ms(dot / 10, 1)});
  const bool slow = stats.delay.n > 0 && switch_too_slow(stats.delay.p99, dot);
#ifdef _WIN32
  constexpr bool windows = true;
#else
  constexpr bool windows = false;
#endif
  const std::string port = source_.port();
  // The latency timer is looked up only while the switches are slow; otherwise the empty text
  // clears earlier advice.
  const std::string advice =
      slow ? slow_switch_advice(stats.delay.p99, dot, source_.wpm(), port, source_.latency(port), windows) : "";
  r({advice_label, "configure", "-text", advice, "-foreground", slow ? th.err : th.fg});
  // Warns on the change from fast to slow, not on each refresh. warned_ falls back once the
  // switches are fast again, so a later slowdown calls warn_once again.
  if (slow && !warned_ && source_.warn_once) source_.warn_once(slow_switch_toast(stats.delay.p99, dot));
  warned_ = slow;
  _draw(stats, dot);
  _schedule();
}

void KeyingCheckWindow::_draw(const SwitchStats& stats, double dot) {
  tk::Interp& r = root_;
  const Theme& th = theme(r);
  r({plot, "delete", "all"});
  r({plot, "configure", "-background", th.text_bg, "-highlightbackground", th.border});
  const Obj small = font(FontSpec{UI_FONT.family, 9});
  const double left = 48, right = PLOT_W - 12;
  // Upper part: the time series; lower part: the histogram. Both scale one dot to full height.
  const double ts_top = 22, ts_bottom = 200, hist_top = 236, hist_bottom = PLOT_H - 24;
  // y_of divides by this, so a dot of zero must not reach it.
  const double full = dot > 0 ? dot : 1;
  // Canvas y grows downwards, hence the subtraction from the bottom. In the series, 4.8 ms of a 48
  // ms dot lies at 200 - 0.1 * 178 = 182.2. Values beyond a dot stay on the top edge, and negative
  // ones, a start before its due time, on the bottom.
  auto y_of = [&](double v, double top, double bottom) {
    return bottom - std::clamp(v / full, 0.0, 1.0) * (bottom - top);
  };
  auto text = [&](double x, double y, const std::string& t, const char* anchor, const std::string& colour) {
    r({plot, "create", "text", x, y, "-text", t, "-anchor", anchor, "-fill", colour, "-font", small});
  };
  // The time series: values up the side, one dot at the top.
  r({plot, "create", "rectangle", left, ts_top, right, ts_bottom, "-outline", th.border});
  text(left, ts_top - 3, "Last switches, oldest left", "sw", th.fg);
  text(left - 4, ts_top, "1 dot", "e", th.note);
  text(left - 4, ts_bottom, "0", "e", th.note);
  // The limit of the warning, a tenth of a dot.
  const double limit_y = y_of(full * kSlowSwitchShare, ts_top, ts_bottom);
  r({plot, "create", "line", left, limit_y, right, limit_y, "-fill", th.err, "-dash", Obj::list({4, 3})});
  text(left - 4, limit_y, "10 %", "e", th.err);
  // The histogram: values along the bottom, from 0 to one dot.
  r({plot, "create", "rectangle", left, hist_top, right, hist_bottom, "-outline", th.border});
  text(left, hist_top - 3, "Histogram", "sw", th.fg);
  const double limit_x = left + (right - left) * kSlowSwitchShare;
  r({plot, "create", "line", limit_x, hist_top, limit_x, hist_bottom, "-fill", th.err, "-dash", Obj::list({4, 3})});
  text(limit_x, hist_bottom + 3, "10 %", "n", th.err);
  for (const double top : {ts_top, hist_top}) {
    text(right, top - 3, "switch delay", "se", th.pending);
    text(right - 90, top - 3, "timing error", "se", th.warn);
  }

  // One point per pixel column: the largest value of the samples that fall on it, so no spike hides.
  const std::size_t n = samples_.size();
  if (n > 0) {
    const std::size_t cols = static_cast<std::size_t>(right - left);
    for (int which = 0; which < 2; ++which) {
      std::vector<Obj> coords;
      // Rounded up, so there are never more points than columns: 1200 samples on 500 columns give
      // 1699 / 500 = 3 a point, thus 400 points.
      const std::size_t per = std::max<std::size_t>(1, (n + cols - 1) / cols);
      for (std::size_t i = 0; i < n; i += per) {
        double v = -1e9;
        for (std::size_t j = i; j < std::min(n, i + per); ++j) {
          const SwitchSample& s = samples_[j];
          v = std::max(v, which == 0 ? s.ret - s.start : s.start - s.due);
        }
        // A single sample would divide by n - 1 = 0, so it is put at the left edge.
        const double x = n == 1 ? left : left + (right - left) * static_cast<double>(i) / static_cast<double>(n - 1);
        coords.emplace_back(x);
        coords.emplace_back(y_of(v, ts_top, ts_bottom));
      }
      // A single switch still shows, as a level across the plot.
      if (coords.size() == 2) {
        // A canvas line needs at least two points; the second repeats the height of the first.
        coords.emplace_back(right);
        coords.push_back(coords[1]);
      }
      r({plot, "create", "line", Obj::list(coords), "-fill", which == 0 ? th.pending : th.warn, "-width", 1});
    }
  }

  // Histogram: delay and error side by side in each bin of a twentieth of a dot.
  const double bw = (right - left) / BINS;
  // Starts at 1 so that empty histograms do not make the bar heights divide by zero.
  std::size_t most = 1;
  for (const SpreadStats* s : {&stats.delay, &stats.error}) {
    for (std::size_t c : s->histogram) most = std::max(most, c);
  }
  for (std::size_t b = 0; b < BINS; ++b) {
    const double x0 = left + bw * static_cast<double>(b);
    for (int which = 0; which < 2; ++which) {
      const SpreadStats& s = which == 0 ? stats.delay : stats.error;
      if (b >= s.histogram.size() || s.histogram[b] == 0) continue;
      // Both kinds share one scale, so their bars can be compared: with 120 in the fullest bin, 30
      // fills a quarter of the height.
      const double h = (hist_bottom - hist_top) * static_cast<double>(s.histogram[b]) / static_cast<double>(most);
      // Leaves 2 pixels free on each side of the bin and halves the rest: a bin 26 wide has the
      // delay at 2 to 13 and the error at 13 to 24.
      const double xa = x0 + 2 + which * (bw - 4) / 2, xb = xa + (bw - 4) / 2;
      r({plot, "create", "rectangle", xa, hist_bottom - h, xb, hist_bottom, "-fill",
         which == 0 ? th.pending : th.warn, "-outline", ""});
    }
  }
  text(left - 4, hist_top, std::to_string(most), "e", th.note);
  text(left - 4, hist_bottom, "0", "e", th.note);
  // The last bin also counts everything beyond one dot.
  for (int b = 0; b <= static_cast<int>(BINS); b += 5) {
    const double x = left + bw * b;
    const bool last = b == static_cast<int>(BINS);
    text(x, hist_bottom + 3, b == 0 ? std::string("0") : ms(full * b / static_cast<double>(BINS), 1) + (last ? " +" : ""),
         last ? "ne" : "n", th.note);
  }
}

void KeyingCheckWindow::_schedule() {
  scope_->after(REFRESH_MS, [this] { refresh(); });
}

// A second call does nothing, so closed_cb_ is not run again. It comes after the teardown, when
// the parent already has the grab back.
void KeyingCheckWindow::close() {
  if (closed_) return;
  _dismantle();
  if (closed_cb_) closed_cb_();
}

// closed_ is set first, so open() is false during the whole teardown. The grab is released while
// the window still exists, and the parent takes it only once this window is gone.
void KeyingCheckWindow::_dismantle() {
  closed_ = true;
  root_.ignoring_errors({"grab", "release", path});
  if (scope_) scope_->destroy();
  root_.ignoring_errors({"namespace", "delete", "::ks::kcheck"});
  // The modal parent takes the input back.
  if (root_.ignoring_errors({"winfo", "exists", parent_}).value_or(Obj(0)).str() == "1") {
    root_.ignoring_errors({"grab", "set", parent_});
  }
}

bool KeyingCheckWindow::open() const { return !closed_ && scope_ && !scope_->destroyed(); }

}  // namespace keyspark
