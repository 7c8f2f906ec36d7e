// The lock as a named mutex of the session: Windows frees it with the process.
#include <windows.h>

#include "base/utf16-win32.h"
#include "core/instance_lock.h"

namespace keyspark {

struct InstanceLock::Native {
  HANDLE h = nullptr;
};

InstanceLock::InstanceLock(const std::string& cfg_path) : native_(std::make_unique<Native>()) {
  const std::wstring name = L"Local\\" + to_utf16(instance_lock_name(cfg_path));
  HANDLE h = CreateMutexW(nullptr, FALSE, name.c_str());
  if (h == nullptr) return;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    another_ = true;
    CloseHandle(h);
    return;
  }
  native_->h = h;
}

InstanceLock::~InstanceLock() {
  if (native_->h) CloseHandle(native_->h);
}

}  // namespace keyspark
