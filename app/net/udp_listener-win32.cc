// The UDP listener through Winsock, woken by an event object that receive() waits on beside the
// socket's own.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include "base/utf16-win32.h"
#include "net/winsock-win32.h"
#include "net/udp_listener.h"

namespace keyspark {

namespace {

using winsock::sock;
HANDLE event(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

// wake_write_ holds the event that wake() sets; wake_read_ the one Winsock sets when a datagram
// is waiting.
UdpListener::UdpListener() {
  if (HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr)) wake_write_ = reinterpret_cast<std::intptr_t>(h);
  if (HANDLE h = WSACreateEvent(); h != WSA_INVALID_EVENT) wake_read_ = reinterpret_cast<std::intptr_t>(h);
}

UdpListener::~UdpListener() {
  if (socket_ != -1) closesocket(sock(socket_));
  if (wake_read_ != -1) WSACloseEvent(event(wake_read_));
  if (wake_write_ != -1) CloseHandle(event(wake_write_));
}

Status UdpListener::open(const std::string& address, int port) {
  if (wake_read_ == -1 || wake_write_ == -1) return Failure{"no event to wake the listener"};
  if (const int rc = winsock::started(); rc != 0) return winsock::failure(rc);
  in_addr a{};
  if (InetPtonW(AF_INET, to_utf16(address).c_str(), &a) != 1) return Failure{"not an IPv4 address: " + address};
  const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return winsock::failure(WSAGetLastError());
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  // No other program may take over the port while we hold it.
  BOOL exclusive = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = a;
  sa.sin_port = htons(static_cast<u_short>(port));
  int len = sizeof sa;
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
      WSAEventSelect(s, event(wake_read_), FD_READ) != 0) {
    const int err = WSAGetLastError();
    closesocket(s);
    return winsock::failure(err);
  }
  // A peer that went away must not end the listening: Windows would report its ICMP answer to one
  // of our replies as an error of the next receive.
  BOOL report = FALSE;
  DWORD unused = 0;
  WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &unused, nullptr, nullptr);
  socket_ = static_cast<std::intptr_t>(s);
  port_ = ntohs(sa.sin_port);
  return {};
}

std::optional<Datagram> UdpListener::receive() {
  // One read of the largest datagram there is, so a long one is not split into two requests.
  static thread_local char buf[65536];
  const HANDLE events[2] = {event(wake_write_), event(wake_read_)};
  for (;;) {
    if (WaitForSingleObject(events[0], 0) == WAIT_OBJECT_0) return std::nullopt;
    sockaddr_in from{};
    int len = sizeof from;
    // Non-blocking since WSAEventSelect: a datagram already waiting is taken without a wait.
    const int n = recvfrom(sock(socket_), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n != SOCKET_ERROR) {
      return Datagram{std::string(buf, static_cast<std::size_t>(n)),
                      UdpPeer{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)}};
    }
    const int err = WSAGetLastError();
    // A datagram too long for any request is dropped; a peer's ICMP answer is no error of ours.
    if (err == WSAEMSGSIZE || err == WSAECONNRESET) continue;
    if (err != WSAEWOULDBLOCK) return std::nullopt;
    // The read event is re-armed by the recvfrom that found nothing; sleep until it or wake().
    WSAResetEvent(events[1]);
    // Anything that came between the failed read and the reset is caught by the read after.
    const int again = recvfrom(sock(socket_), buf, sizeof buf, MSG_PEEK, nullptr, nullptr);
    if (again != SOCKET_ERROR || WSAGetLastError() != WSAEWOULDBLOCK) continue;
    if (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_FAILED) return std::nullopt;
  }
}

void UdpListener::wake() {
  if (wake_write_ != -1) SetEvent(event(wake_write_));
}

Status UdpListener::send_to(const UdpPeer& to, std::string_view bytes) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(to.address);
  sa.sin_port = htons(to.port);
  if (sendto(sock(socket_), bytes.data(), static_cast<int>(bytes.size()), 0, reinterpret_cast<sockaddr*>(&sa),
             sizeof sa) == SOCKET_ERROR) {
    return winsock::failure(WSAGetLastError());
  }
  return {};
}

bool UdpListener::is_own_address(std::uint32_t address) {
  if (winsock::started() != 0) return false;
  const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(address);
  sa.sin_port = 0;
  const bool own = bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  closesocket(s);
  return own;
}

}  // namespace keyspark
