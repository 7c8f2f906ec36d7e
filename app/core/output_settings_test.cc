// The keying output read from the settings record.
#include "core/output_settings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace keyspark {
namespace {

TEST(OutputSettings, TheRecordsOutputSettingsMakeTheOutputSetup) {
  struct Case {
    const char* name;
    nlohmann::ordered_json saved;
    OutputSetup want;
  };
  auto winkeyer = [](std::string port, bool pot, bool ptt) {
    OutputSetup o;
    o.kind = OutputKind::winkeyer;
    o.winkeyer = {std::move(port), pot, ptt};
    return o;
  };
  auto radio = [](int model, std::string device, int baud, bool ptt) {
    OutputSetup o;
    o.kind = OutputKind::hamlib;
    o.hamlib = {model, std::move(device), baud, ptt};
    return o;
  };
  OutputSetup lines_beside_a_winkeyer;
  lines_beside_a_winkeyer.winkeyer.port = "/dev/ttyUSB0";
  OutputSetup another_name;
  another_name.hamlib.model = 1;
  const Case cases[] = {
      {"a file without them: the lines, each device at its defaults", nlohmann::ordered_json::object(),
       OutputSetup{}},
      {"a WinKeyer",
       {{"output", "winkeyer"}, {"winkeyer_port", "/dev/pts/5"}, {"winkeyer_pot", true}, {"winkeyer_ptt", false}},
       winkeyer("/dev/pts/5", true, false)},
      {"a radio over CAT",
       {{"output", "hamlib"},
        {"hamlib_model", 3073},
        {"hamlib_device", "/dev/ttyUSB1"},
        {"hamlib_baud", 19200},
        {"hamlib_ptt", false}},
       radio(3073, "/dev/ttyUSB1", 19200, false)},
      // The other device's values are kept, for when the operator switches back.
      {"the lines, with a WinKeyer set up", {{"output", "lines"}, {"winkeyer_port", "/dev/ttyUSB0"}},
       lines_beside_a_winkeyer},
      {"an output of another name", {{"output", "paddle"}, {"hamlib_model", 0}}, another_name},
  };
  for (const Case& c : cases) {
    const OutputSetup got = output_setup(SettingsRecord::from_json(c.saved));
    EXPECT_TRUE(got == c.want) << c.name;
    EXPECT_EQ(output_kind_name(got.kind), output_kind_name(c.want.kind)) << c.name;
    EXPECT_EQ(got.winkeyer.port, c.want.winkeyer.port) << c.name;
    EXPECT_EQ(got.hamlib.model, c.want.hamlib.model) << c.name;
    EXPECT_EQ(got.hamlib.device, c.want.hamlib.device) << c.name;
  }
}

TEST(OutputSettings, TheSettingsChoicesAreTheOutputKindsNames) {
  const TextSpec& s = spec(setting::OUTPUT);
  EXPECT_EQ(s.def, output_kind_name(OutputSetup{}.kind));
  std::size_t choices = 0;
  for (std::string_view c : s.choices) {
    if (c.empty()) continue;
    ++choices;
    ASSERT_TRUE(output_kind_named(c).has_value()) << c;
    EXPECT_EQ(output_kind_name(*output_kind_named(c)), c);
  }
  EXPECT_EQ(choices, 3u);
  // The defaults the settings give are those of the device setups.
  const SettingsRecord defaults;
  EXPECT_EQ(defaults.get(setting::HAMLIB_MODEL), HamlibSetup{}.model);
  EXPECT_EQ(defaults.get(setting::HAMLIB_DEVICE), HamlibSetup{}.device);
  EXPECT_EQ(defaults.get(setting::HAMLIB_BAUD), HamlibSetup{}.baud);
  EXPECT_EQ(defaults.get(setting::HAMLIB_PTT), HamlibSetup{}.ptt);
  EXPECT_EQ(defaults.get(setting::WINKEYER_POT), WinKeyerSetup{}.pot);
  EXPECT_EQ(defaults.get(setting::WINKEYER_PTT), WinKeyerSetup{}.ptt);
}

}  // namespace
}  // namespace keyspark
