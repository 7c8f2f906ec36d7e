// The tests' WinKeyer as a program of its own, for a test that cannot link it: the Windows tree's
// test under wine reaches it through a COM link of its prefix to the pty, and reads what it did from
// the report file (through Z:). Test tree only; never installed.
//   winkeyer_emulator --report FILE [--time-scale S] [--revision N] [--link PATH]
// It prints the pty's device on a line of its own, then keeps FILE up to date (replaced whole, never
// half written) until SIGTERM or SIGINT:
//   device /dev/pts/N
//   host_open 0|1
//   sent <the characters keyed, as hex>
//   item <T|C> <code> [<admin>] [: <argument bytes>]   (each text character and command received, hex)
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "winkeyer_emulator_test_support.h"

namespace {

using keyspark::winkeyer::EmulatorOptions;
using keyspark::winkeyer::HostItem;
using keyspark::winkeyer::WinkeyerEmulator;

std::string hex(unsigned v) {
  char b[3];
  std::snprintf(b, sizeof b, "%02X", v & 0xFF);
  return b;
}

std::string report_of(const WinkeyerEmulator& wk) {
  std::ostringstream r;
  r << "device " << wk.device() << "\n";
  r << "host_open " << (wk.host_is_open() ? 1 : 0) << "\n";
  r << "sent ";
  for (unsigned char c : wk.sent()) r << hex(c);
  r << "\n";
  for (const HostItem& i : wk.received()) {
    r << "item " << (i.kind == HostItem::Kind::Text ? "T" : "C") << " " << hex(i.code);
    if (i.admin) r << " " << hex(*i.admin);
    if (!i.args.empty()) {
      r << " :";
      for (auto a : i.args) r << " " << hex(a);
    }
    r << "\n";
  }
  return r.str();
}

bool write_whole(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".new";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

[[noreturn]] void usage(const char* why) {
  std::cerr << "winkeyer_emulator: " << why << "\n"
            << "usage: winkeyer_emulator --report FILE [--time-scale S] [--revision N] [--link PATH]\n";
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  EmulatorOptions options;
  std::string report, link;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) usage(("a value is missing after " + a).c_str());
    const std::string v = argv[++i];
    if (a == "--report") report = v;
    else if (a == "--link") link = v;
    else if (a == "--time-scale") options.time_scale = std::stod(v);
    else if (a == "--revision") options.revision = static_cast<std::uint8_t>(std::stoi(v));
    else usage(("unknown option " + a).c_str());
  }
  if (report.empty()) usage("--report is needed");
  if (!(options.time_scale > 0.0)) usage("--time-scale must be above 0");

  // Blocked before the emulator's thread starts, so that only the wait below takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  WinkeyerEmulator wk(options);
  std::string last = report_of(wk);
  if (!write_whole(report, last)) {
    std::cerr << "winkeyer_emulator: cannot write " << report << "\n";
    return 1;
  }
  if (!link.empty()) {
    std::error_code ec;
    std::filesystem::remove(link, ec);
    std::filesystem::create_symlink(wk.device(), link, ec);
    if (ec) {
      std::cerr << "winkeyer_emulator: cannot link " << link << ": " << ec.message() << "\n";
      return 1;
    }
  }
  std::cout << wk.device() << std::endl;

  const timespec tick{0, 20'000'000};
  for (;;) {
    const int sig = sigtimedwait(&stop_signals, nullptr, &tick);
    const std::string now = report_of(wk);
    if (now != last && write_whole(report, now)) last = now;
    if (sig > 0) break;
  }
  if (!link.empty()) {
    std::error_code ec;
    std::filesystem::remove(link, ec);
  }
  return 0;
}
