// The system's text for an error code on Windows, in English as the launcher's other messages are,
// and the message box that shows a report nobody would otherwise see.
#include <windows.h>

#include "base/error_box-win32.h"
#include "base/utf16-win32.h"
#include "constants.h"
#include "report.h"

namespace keyspark::launcher {
namespace {

std::wstring message_in(DWORD code, DWORD language) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, code,
      language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n > 0 && buffer != nullptr ? std::wstring(buffer, n) : std::wstring();
  if (buffer != nullptr) LocalFree(buffer);
  return text;
}

}  // namespace

std::string system_error_text(int error_code) {
  const auto code = static_cast<DWORD>(error_code);
  std::wstring text = message_in(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  // A system without the English texts still has its own.
  if (text.empty()) text = message_in(code, 0);
  if (text.empty()) return "unknown error";
  return from_utf16(text);
}

void show_unread_report(const Failure& failure) {
  const DWORD stream = failure.stream == Failure::Stream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
  if (stream_has_reader(stream)) return;
  std::string_view text = failure.report;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  show_error_box(kProductName, text);
}

}  // namespace keyspark::launcher
