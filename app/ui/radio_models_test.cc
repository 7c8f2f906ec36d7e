// The radio models the setup dialog offers, from the Hamlib built in.
#include "ui/radio_models.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>

namespace keyspark {
namespace {

std::string lower(std::string v) {
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v;
}

TEST(RadioModels, HamlibsModelsComeByManufacturerAndModelAndSayWhetherTheyKeyCw) {
  const std::vector<RadioModel> models = radio_models();
  ASSERT_GT(models.size(), 100u) << "Hamlib knows some hundred radios";
  std::set<int> ids;
  for (const RadioModel& m : models) EXPECT_TRUE(ids.insert(m.id).second) << "model " << m.id << " twice";
  EXPECT_TRUE(std::is_sorted(models.begin(), models.end(), [](const RadioModel& a, const RadioModel& b) {
    return std::pair(lower(a.manufacturer), lower(a.model)) < std::pair(lower(b.manufacturer), lower(b.model));
  }));
  // NET rigctl hands the text on to rigctld; some radios have no keyer that takes text.
  const auto net = std::find_if(models.begin(), models.end(), [](const RadioModel& m) { return m.id == 2; });
  ASSERT_NE(net, models.end());
  EXPECT_EQ(net->model, "NET rigctl");
  EXPECT_TRUE(net->sends_morse);
  EXPECT_TRUE(std::any_of(models.begin(), models.end(), [](const RadioModel& m) { return !m.sends_morse; }));
}

}  // namespace
}  // namespace keyspark
