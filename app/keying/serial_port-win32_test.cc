// Windows only: the COM port layer's failures, the port list as the registry gives it, and the
// named transmit event as a companion program sees it.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "keyer.h"
#include "serial_port-win32.h"
#include "test_doubles.h"
#include "tx_event-win32.h"

namespace keyspark {
namespace {

namespace fs = std::filesystem;

/// `prefix`, this process's id and `suffix`: a name no other test program uses at the same time.
std::wstring own_name(const wchar_t* prefix, const wchar_t* suffix) {
  wchar_t buf[128];
  swprintf(buf, 128, L"%ls%lu%ls", prefix, static_cast<unsigned long>(GetCurrentProcessId()), suffix);
  return buf;
}

// No test opens a real port: COM250 does not exist in the test prefix, and the other names are
// files of our own.
TEST(ComPorts, OpeningAPortThatIsNotThereNamesIt) {
  const auto r = open_port("COM250", false, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such serial port: COM250");
  EXPECT_EQ(r.cause().value(), ERROR_FILE_NOT_FOUND);
}

/// A temporary file standing in for a device, removed with its folder.
struct ScratchFile {
  ScratchFile() {
    dir = fs::temp_directory_path() / ("keyspark-com-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(dir);
    path = dir / "not-a-port";
    CloseHandle(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  }
  ~ScratchFile() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  HANDLE open_exclusive() const {
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  fs::path dir, path;
};

TEST(ComPorts, SomethingThatIsNoSerialPortIsRefusedAndLeftClosed) {
  ScratchFile f;
  const auto r = open_port(f.path.string(), false, false);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
  EXPECT_TRUE(r.cause());
  // Opened without sharing: had the failed open kept its handle, this would be refused.
  const HANDLE again = f.open_exclusive();
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  CloseHandle(again);
}

TEST(ComPorts, APortHeldByAnotherProgramSaysSo) {
  ScratchFile f;
  const HANDLE held = f.open_exclusive();
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const auto r = open_port(f.path.string(), false, false);
  CloseHandle(held);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), f.path.string() + " is used by another program");
  EXPECT_EQ(r.cause(), std::errc::device_or_resource_busy) << r.cause().value();
}

/// A registry key of the test's own under HKEY_CURRENT_USER, deleted afterwards.
class RegistryPortList : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, subkey_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_,
                              nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    if (key_) RegCloseKey(key_);
    RegDeleteTreeW(HKEY_CURRENT_USER, subkey_.c_str());
  }
  void text(const wchar_t* name, const wchar_t* data, bool with_nul = true) {
    const DWORD size = static_cast<DWORD>((wcslen(data) + (with_nul ? 1 : 0)) * sizeof(wchar_t));
    ASSERT_EQ(RegSetValueExW(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
  }
  void number(const wchar_t* name, DWORD value) {
    ASSERT_EQ(RegSetValueExW(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
              ERROR_SUCCESS);
  }
  static std::vector<std::string> devices(const std::vector<PortInfo>& ports) {
    std::vector<std::string> out;
    for (const auto& p : ports) out.push_back(p.device);
    return out;
  }

  const std::wstring subkey_ = own_name(L"Software\\KeysparkTest-", L"");
  HKEY key_ = nullptr;
};

TEST_F(RegistryPortList, GivesEveryTextValueInNaturalOrderWithItsDescription) {
  text(L"\\Device\\Serial10", L"COM10");
  text(L"\\Device\\Serial2", L"COM2");
  text(L"\\Device\\VCP0", L"COM3", /*with_nul=*/false);  // the registry does not promise the NUL
  text(L"\\Device\\Silabser0", L"COM1");
  number(L"\\Device\\Odd", 7);
  text(L"\\Device\\Empty", L"");
  const std::map<std::string, std::string> descriptions = {{"COM3", "USB Serial Port (COM3)"},
                                                           {"COM99", "not present"}};
  const auto ports = read_port_list(HKEY_CURRENT_USER, subkey_, descriptions);
  EXPECT_EQ(devices(ports), (std::vector<std::string>{"COM1", "COM2", "COM3", "COM10"}));
  for (const auto& p : ports) EXPECT_EQ(p.description, p.device == "COM3" ? "USB Serial Port (COM3)" : "");
}

TEST_F(RegistryPortList, AKeyThatIsNotThereGivesNoPorts) {
  std::wstring missing = subkey_;
  missing += L"\\Missing";
  EXPECT_TRUE(read_port_list(HKEY_CURRENT_USER, missing, {}).empty());
}

/// The state of a named event as another program sees it: true when signalled.
bool signalled(const std::wstring& name) {
  const HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
  if (!h) return false;
  const bool on = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  CloseHandle(h);
  return on;
}

// A name of the test's own: other test programs running at the same time key the real one.
std::wstring own_event_name() {
  return own_name(L"Local\\KeysparkTest-", L".CW.Transmitting");
}

TEST(NamedTxEvent, IsSetAndResetAsACompanionProgramSeesIt) {
  const std::wstring name = own_event_name();
  auto tx = make_named_tx_event(name);
  // Held open by the companion, so that the event outlives our close and its last state shows.
  const HANDLE companion = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
  ASSERT_NE(companion, nullptr);
  EXPECT_FALSE(signalled(name));
  tx->set(true);
  EXPECT_TRUE(signalled(name));
  tx->set(true);
  EXPECT_TRUE(signalled(name));
  tx->set(false);
  EXPECT_FALSE(signalled(name));
  tx->set(true);
  tx->close();
  EXPECT_FALSE(signalled(name));
  tx->set(true);  // closed: does nothing
  EXPECT_FALSE(signalled(name));
  CloseHandle(companion);
}

TEST(NamedTxEvent, FollowsTheTestKeyOfAKeyer) {
  const std::wstring name = own_event_name();
  EventQueue q;
  Keyer k(q, nullptr, make_named_tx_event(name));
  auto port = std::make_shared<testing::RecordingPort>();
  k.set_port(port, Line::rts, false, nullptr, Line::dtr, false, false);
  k.manual_key(true);
  EXPECT_TRUE(signalled(name));
  k.hold();
  EXPECT_FALSE(signalled(name));
}

TEST(NamedTxEvent, TheProgramsEventHasTheCompanionsName) {
  auto tx = make_tx_event();
  const HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, TX_EVENT_NAME);
  EXPECT_NE(h, nullptr);
  if (h) CloseHandle(h);
}

}  // namespace
}  // namespace keyspark
