// What the UDP layer's two sockets share on Windows: Winsock started once, its errors as failures.
#pragma once

#include <winsock2.h>

#include <cstdint>

#include "base/result.h"
#include "base/utf16-win32.h"

namespace keyspark::winsock {

inline Failure failure(int err) { return Failure{system_message(static_cast<DWORD>(err))}; }

/// Winsock, started once for the process and left running until it ends; 0 when it runs.
inline int started() {
  static const int rc = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return rc;
}

inline SOCKET sock(std::intptr_t h) { return static_cast<SOCKET>(h); }

}  // namespace keyspark::winsock
