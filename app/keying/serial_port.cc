#include "serial_port.h"

#include <algorithm>
#include <cctype>
#include <tuple>

namespace keyspark {

namespace {

// (name without trailing digits, number of all digits or 0)
std::pair<std::string, unsigned long long> natural_key(const std::string& name) {
  std::size_t end = name.size();
  while (end > 0 && std::isdigit(static_cast<unsigned char>(name[end - 1]))) --end;
  unsigned long long number = 0;
  for (char c : name) {
    if (std::isdigit(static_cast<unsigned char>(c))) {
      // Saturate rather than wrap on absurdly long digit runs.
      number = number > (~0ULL - 9) / 10 ? ~0ULL : number * 10 + static_cast<unsigned>(c - '0');
    }
  }
  return {name.substr(0, end), number};
}

}  // namespace

void NullPort::set_rts(bool) {}
void NullPort::set_dtr(bool) {}
void NullPort::close() noexcept {}

void sort_ports_natural(std::vector<PortInfo>& ports) {
  std::stable_sort(ports.begin(), ports.end(), [](const PortInfo& a, const PortInfo& b) {
    return natural_key(a.device) < natural_key(b.device);
  });
}

std::string port_in_use_text(const std::string& name) { return name + " is used by another program"; }

const char* line_name(Line line) { return line == Line::rts ? "RTS" : "DTR"; }

Line line_named(std::string_view name) { return name == "DTR" ? Line::dtr : Line::rts; }

void set_line_level(SerialPort& port, Line line, bool level) {
  if (line == Line::rts) {
    port.set_rts(level);
  } else {
    port.set_dtr(level);
  }
}

}  // namespace keyspark
