// The other PCs whose loggers may key Keyspark over the network: IPv4 addresses and networks.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace keyspark {

/// The addresses whose first `bits` bits are those of `address` (host order).
struct Ipv4Net {
  std::uint32_t address = 0;
  int bits = 32;

  bool contains(std::uint32_t a) const;
  friend bool operator==(const Ipv4Net&, const Ipv4Net&) = default;
};

/// Hosts besides this PC that may key. Empty: this PC only.
class AllowList {
 public:
  AllowList() = default;
  /// Entries separated by blanks or commas, each an address ("10.0.0.7") or a network
  /// ("192.168.1.0/24"; host bits are dropped). The first entry that is neither is the failure,
  /// quoted: "\"10.0.0.300\" is neither an IPv4 address nor a network such as 192.168.1.0/24".
  static Result<AllowList> parse(std::string_view text);
  /// Only the entries that parse: what a hand-edited file's bad entry would allow is nobody.
  static AllowList parse_lenient(std::string_view text);

  bool allows(std::uint32_t address) const;
  bool empty() const { return nets_.empty(); }
  const std::vector<Ipv4Net>& nets() const { return nets_; }
  friend bool operator==(const AllowList&, const AllowList&) = default;

 private:
  std::vector<Ipv4Net> nets_;
};

}  // namespace keyspark
