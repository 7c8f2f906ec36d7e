// UDP through Winsock; message ids from the system's random UUIDs.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <rpc.h>
#include <mswsock.h>

#include <cmath>
#include <mutex>

#include "base/utf16-win32.h"
#include "net/winsock-win32.h"
#include "net/udp_socket.h"

namespace keyspark {

namespace {

using winsock::sock;

}  // namespace

UdpSocket::~UdpSocket() {
  if (handle_ != -1) closesocket(sock(handle_));
}

Status UdpSocket::open(double receive_timeout) {
  if (const int rc = winsock::started(); rc != 0) return winsock::failure(rc);
  const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return winsock::failure(WSAGetLastError());
  handle_ = static_cast<std::intptr_t>(s);
  // Not inherited by programs started meanwhile (WSA_FLAG_NO_HANDLE_INHERIT is Windows 7 SP1 on).
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  // Windows reports an ICMP "port unreachable" for an earlier datagram at the next receive; the
  // other systems do not for an unconnected socket, and a reply that never comes is a time-out.
  BOOL report = FALSE;
  DWORD unused = 0;
  WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &unused, nullptr, nullptr);
  // Milliseconds here; zero would mean "wait for ever".
  const double ms = std::ceil(receive_timeout * 1000.0);
  const DWORD timeout = ms < 1 ? 1 : ms > 2e9 ? 2000000000u : static_cast<DWORD>(ms);
  if (setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout) != 0) {
    return winsock::failure(WSAGetLastError());
  }
  return {};
}

Status UdpSocket::send_to(const std::string& host, int port, std::string_view data) {
  ADDRINFOW hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  ADDRINFOW* res = nullptr;
  const std::wstring service = std::to_wstring(port);
  if (const int rc = GetAddrInfoW(to_utf16(host).c_str(), service.c_str(), &hints, &res); rc != 0) {
    return winsock::failure(rc);
  }
  const int n = sendto(sock(handle_), data.data(), static_cast<int>(data.size()), 0, res->ai_addr,
                       static_cast<int>(res->ai_addrlen));
  const int err = WSAGetLastError();
  FreeAddrInfoW(res);
  if (n == SOCKET_ERROR) return winsock::failure(err);
  return {};
}

Result<std::optional<std::string>> UdpSocket::receive() {
  std::string buf(65535, '\0');
  for (;;) {
    const int n = recv(sock(handle_), buf.data(), static_cast<int>(buf.size()), 0);
    if (n != SOCKET_ERROR) {
      buf.resize(static_cast<std::size_t>(n));
      return std::optional<std::string>(std::move(buf));
    }
    const int err = WSAGetLastError();
    if (err == WSAETIMEDOUT) return std::optional<std::string>();
    if (err == WSAECONNRESET) continue;  // where the report could not be switched off
    return winsock::failure(err);
  }
}

std::string new_message_id() {
  // Version 4 (random) since Windows 2000; its only other answer, "local only", concerns
  // version 1 ids.
  UUID id{};
  (void)UuidCreate(&id);
  RPC_WSTR text = nullptr;
  if (UuidToStringW(&id, &text) != RPC_S_OK || text == nullptr) return std::string();
  std::string out = from_utf16(reinterpret_cast<const wchar_t*>(text));
  RpcStringFreeW(&text);
  for (char& c : out)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace keyspark
