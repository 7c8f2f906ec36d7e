// The list of other PCs allowed to key: what it accepts, what it refuses, and whom it lets in.
#include "inputs/allow_list.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace keyspark {
namespace {

constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

TEST(AllowList, EntriesAreAddressesAndNetworksSeparatedByBlanksOrCommas) {
  const struct {
    std::string text;
    std::vector<Ipv4Net> nets;
  } cases[] = {
      {"", {}},
      {"  \t ", {}},
      {"10.0.0.7", {{ip(10, 0, 0, 7), 32}}},
      {"192.168.1.0/24 10.0.0.7", {{ip(192, 168, 1, 0), 24}, {ip(10, 0, 0, 7), 32}}},
      {" 192.168.1.0/24,10.0.0.7 ,\n172.16.0.0/12 ", {{ip(192, 168, 1, 0), 24}, {ip(10, 0, 0, 7), 32}, {ip(172, 16, 0, 0), 12}}},
      {"192.168.1.77/24", {{ip(192, 168, 1, 0), 24}}},  // host bits dropped
      {"0.0.0.0/0", {{0, 0}}},
      {"255.255.255.255/32", {{ip(255, 255, 255, 255), 32}}},
  };
  for (const auto& c : cases) {
    const Result<AllowList> list = AllowList::parse(c.text);
    ASSERT_TRUE(list.ok()) << c.text << ": " << list.error();
    EXPECT_EQ(list->nets(), c.nets) << c.text;
    EXPECT_EQ(AllowList::parse_lenient(c.text), *list) << c.text;
  }
}

TEST(AllowList, AMalformedEntryIsRefusedByName) {
  auto refusal = [](const std::string& quoted) {
    return "\"" + quoted + "\" is neither an IPv4 address nor a network such as 192.168.1.0/24";
  };
  using namespace std::string_view_literals;
  // Each entry is quoted whole in the message.
  for (const std::string_view text :
       {"192.168.1.300"sv, "10.0.0.0/33"sv, "10.0.0.0/"sv, "10.0.0.0/024"sv, "010.0.0.1"sv, "10.0.0.1."sv, "10..0.1"sv,
        "-10.0.0.1"sv, "localhost"sv, "fe80::1"sv, "10.0.0.1;rm"sv, "10.0.0.1/24/8"sv, "10.0.0.1\0"sv}) {
    EXPECT_EQ(AllowList::parse(std::string(text)).error(), refusal(std::string(text))) << text;
  }
  // The first bad one of several is named; a long one is cut.
  EXPECT_EQ(AllowList::parse("10.0.0.7 192.168.1").error(), refusal("192.168.1"));
  std::string cut(43, '.');
  cut.replace(0, 40, 40, '9');
  EXPECT_EQ(AllowList::parse(std::string(60, '9')).error(), refusal(cut));
  // A file edited by hand keeps what is sound of it; the rest allows nobody.
  EXPECT_EQ(AllowList::parse_lenient("10.0.0.7 10.0.0.300 192.168.1.0/24").nets(),
            (std::vector<Ipv4Net>{{ip(10, 0, 0, 7), 32}, {ip(192, 168, 1, 0), 24}}));
}

TEST(AllowList, LetsInExactlyTheListedHostsAndNetworks) {
  const AllowList list = *AllowList::parse("192.168.1.0/24 10.0.0.7 172.16.0.0/12");
  const struct {
    std::uint32_t from;
    bool allowed;
  } cases[] = {
      {ip(192, 168, 1, 0), true},   {ip(192, 168, 1, 255), true},  {ip(192, 168, 2, 1), false},
      {ip(192, 168, 0, 255), false}, {ip(10, 0, 0, 7), true},       {ip(10, 0, 0, 8), false},
      {ip(10, 0, 0, 6), false},     {ip(172, 31, 255, 255), true}, {ip(172, 32, 0, 0), false},
      {ip(172, 15, 255, 255), false}, {ip(127, 0, 0, 1), false},
  };
  for (const auto& c : cases) EXPECT_EQ(list.allows(c.from), c.allowed) << std::hex << c.from;
  EXPECT_FALSE(AllowList().allows(ip(10, 0, 0, 7)));
  EXPECT_TRUE(AllowList::parse("0.0.0.0/0")->allows(ip(8, 8, 8, 8)));
}

}  // namespace
}  // namespace keyspark
