#include "inputs/allow_list.h"

#include <optional>
#include <string>

namespace keyspark {

namespace {

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ','; }

/// A decimal number of at most `digits` digits and no leading zero, up to `max`.
std::optional<unsigned> decimal(std::string_view s, std::size_t digits, unsigned max) {
  if (s.empty() || s.size() > digits || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

/// Four dotted decimal parts. Leading zeros are refused: other programs read them as octal.
std::optional<std::uint32_t> address(std::string_view s) {
  std::uint32_t a = 0;
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = part < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::optional<unsigned> v = decimal(s.substr(0, dot), 3, 255);
    if (!v) return std::nullopt;
    a = (a << 8) | *v;
    s.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  return a;
}

std::uint32_t mask(int bits) { return bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits); }

std::optional<Ipv4Net> network(std::string_view entry) {
  const std::size_t slash = entry.find('/');
  const std::optional<std::uint32_t> a = address(entry.substr(0, slash));
  if (!a) return std::nullopt;
  int bits = 32;
  if (slash != std::string_view::npos) {
    const std::optional<unsigned> b = decimal(entry.substr(slash + 1), 2, 32);
    if (!b) return std::nullopt;
    bits = static_cast<int>(*b);
  }
  return Ipv4Net{*a & mask(bits), bits};
}

/// Calls `each` with every entry of the text.
template <class Each>
void entries(std::string_view text, Each each) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (is_separator(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !is_separator(text[end])) ++end;
    if (!each(text.substr(i, end - i))) return;
    i = end;
  }
}

}  // namespace

bool Ipv4Net::contains(std::uint32_t a) const { return (a & mask(bits)) == address; }

Result<AllowList> AllowList::parse(std::string_view text) {
  AllowList list;
  std::optional<std::string> bad;
  entries(text, [&](std::string_view e) {
    const std::optional<Ipv4Net> n = network(e);
    if (!n) {
      // A long entry is quoted by its start: enough to find it.
      bad = e.size() > 40 ? std::string(e.substr(0, 40)) + "..." : std::string(e);
      return false;
    }
    list.nets_.push_back(*n);
    return true;
  });
  if (bad) return Failure{"\"" + *bad + "\" is neither an IPv4 address nor a network such as 192.168.1.0/24"};
  return list;
}

AllowList AllowList::parse_lenient(std::string_view text) {
  AllowList list;
  entries(text, [&](std::string_view e) {
    if (const std::optional<Ipv4Net> n = network(e)) list.nets_.push_back(*n);
    return true;
  });
  return list;
}

bool AllowList::allows(std::uint32_t a) const {
  for (const Ipv4Net& n : nets_)
    if (n.contains(a)) return true;
  return false;
}

}  // namespace keyspark
