// Whom network keying hears: loggers on other PCs, each in a network namespace of its own joined by
// a veth pair, send from 10.77.0.2 to the listener at 10.77.0.1. Needs the right to make network
// namespaces (root) and iproute2; skipped without them.
#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "inputs/net_keyer.h"
#include "net/udp_socket.h"

namespace keyspark {
namespace {

/// A thread in a network namespace of its own, running the jobs given to it one after another.
/// Sockets made by a job stay in that namespace, whichever thread uses them later.
class NetnsThread {
 public:
  NetnsThread() {
    std::promise<std::string> started;
    auto ready = started.get_future();
    thread_ = std::thread([this, &started] {
      if (::unshare(CLONE_NEWNET) != 0) {
        started.set_value(std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno));
        return;
      }
      tid_ = static_cast<long>(::syscall(SYS_gettid));
      started.set_value("");
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock<std::mutex> g(mu_);
          cv_.wait(g, [&] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        if (!job) return;
        job();
      }
    });
    error_ = ready.get();
  }
  ~NetnsThread() {
    post({});
    thread_.join();
  }
  /// Why the namespace could not be made; empty when it was.
  const std::string& error() const { return error_; }
  long tid() const { return tid_; }
  /// Runs `fn` in the namespace and waits for it.
  template <class Fn>
  auto run(Fn fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    post([&task] { task(); });
    return result.get();
  }
  /// A shell command in the namespace (a child inherits its thread's namespace); its exit status.
  int sh(const std::string& command) {
    return run([&] { return std::system((command + " >/dev/null 2>&1").c_str()); });
  }

 private:
  void post(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> g(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::string error_;
  long tid_ = 0;
  std::thread thread_;
};

/// The window as network keying sees it: what it was asked to do, and every text keyed at once.
class Recorder : public NetKeyerHost {
 public:
  void net_append(const std::string& text) override { appended += text; }
  std::uint64_t net_place() override { return ++places; }
  bool net_keyed(std::uint64_t) override { return true; }
  void net_forget(std::uint64_t) override {}
  std::size_t net_pending() const override { return 0; }
  void net_speed_wpm(int) override {}
  long long net_lpm() const override { return 100; }
  int net_mark_wpm() override { return 0; }
  void net_abort() override { ++aborts; }
  void net_ptt(bool) override {}
  void net_tune(int) override {}
  void net_shape(std::optional<int>, std::optional<int>) override {}
  void net_toast(const std::string& message) override { toasts.push_back(message); }

  std::string appended;
  std::uint64_t places = 0;
  int aborts = 0;
  std::vector<std::string> toasts;
};

template <class Done>
bool wait_for(Done done, double seconds = 5.0) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(NetKeyerHosts, OnlyThisPcAndTheAllowedHostsKeyAndTheOthersAreDroppedUnansweredAndCounted) {
  if (std::system("ip -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "iproute2 (ip) is not installed";
  NetnsThread keyer_pc, other_pc;
  if (!keyer_pc.error().empty()) GTEST_SKIP() << "no network namespace: " << keyer_pc.error();
  if (!other_pc.error().empty()) GTEST_SKIP() << "no network namespace: " << other_pc.error();
  if (keyer_pc.sh("ip link add ksv0 type veth peer name ksv1") != 0) {
    GTEST_SKIP() << "no veth pair could be made in a network namespace";
  }
  ASSERT_EQ(keyer_pc.sh("ip link set ksv1 netns " + std::to_string(other_pc.tid())), 0);
  ASSERT_EQ(keyer_pc.sh("ip link set lo up && ip addr add 10.77.0.1/24 dev ksv0 && ip link set ksv0 up"), 0);
  ASSERT_EQ(other_pc.sh("ip link set lo up && ip addr add 10.77.0.2/24 dev ksv1 && ip link set ksv1 up"), 0);
  // A PC that may bind any address (as high-availability setups do) still tells its own from others.
  ASSERT_EQ(keyer_pc.sh("echo 1 | tee /proc/sys/net/ipv4/ip_nonlocal_bind"), 0);

  Recorder host;
  std::atomic<int> stopped{0};
  auto net = keyer_pc.run([&] { return std::make_unique<NetKeyer>(host, nullptr, [&] { ++stopped; }); });
  auto listen = [&](const std::string& allow) {
    NetConfig c{.enabled = true, .listen = "0.0.0.0", .port = 0, .allow = *AllowList::parse(allow)};
    return keyer_pc.run([&] { return net->configure(c).error(); });
  };
  UdpSocket other, here, own;
  ASSERT_EQ(other_pc.run([&] { return other.open(0.05).error(); }), "");
  ASSERT_EQ(keyer_pc.run([&] { return here.open(0.05).error(); }), "");
  ASSERT_EQ(keyer_pc.run([&] { return own.open(0.05).error(); }), "");
  auto replies = [](UdpSocket& s) {
    std::vector<std::string> got;
    for (int i = 0; i < 4; ++i) {
      const Result<std::optional<std::string>> r = s.receive();
      if (r && *r) got.push_back(**r);
    }
    return got;
  };

  // Neither 10.77.0.2 nor its network is allowed: its text, its abort and its reply go nowhere.
  ASSERT_EQ(listen("192.168.1.0/24 10.77.0.7 10.77.1.0/24"), "");
  const int port = net->port();
  ASSERT_NE(port, 0);
  ASSERT_EQ(other.send_to("10.77.0.1", port, "REFUSED^").error(), "");
  ASSERT_EQ(other.send_to("10.77.0.1", port, "\x1b" "4").error(), "");
  ASSERT_TRUE(wait_for([&] { return net->refused() == 2; })) << net->refused();
  // This PC's own loggers key: over loopback, and to its network address.
  ASSERT_EQ(here.send_to("127.0.0.1", port, "LO^").error(), "");
  ASSERT_EQ(own.send_to("10.77.0.1", port, "OWN^").error(), "");
  ASSERT_TRUE(wait_for([&] {
    keyer_pc.run([&] { net->poll(); });
    return host.appended.size() >= 5;
  }));
  EXPECT_EQ(host.appended == "LOOWN" || host.appended == "OWNLO", true) << host.appended;
  EXPECT_EQ(replies(here), std::vector<std::string>{"LO\r\n"});
  EXPECT_EQ(replies(own), std::vector<std::string>{"OWN\r\n"});
  EXPECT_TRUE(replies(other).empty()) << "a host not allowed hears nothing";
  EXPECT_EQ(stopped.load(), 0) << "its abort did not reach the keyer";
  EXPECT_EQ(host.aborts, 0);
  EXPECT_EQ(net->refused(), 2u);

  // Its address, then its network allowed: it keys, is answered, and its abort acts at once.
  for (const std::string allow : {"10.77.0.2", "10.77.0.0/24"}) {
    SCOPED_TRACE(allow);
    host.appended.clear();
    stopped = 0;
    host.aborts = 0;
    ASSERT_EQ(listen(allow), "");
    const int p = net->port();
    ASSERT_EQ(other.send_to("10.77.0.1", p, "CQ^").error(), "");
    ASSERT_TRUE(wait_for([&] {
      keyer_pc.run([&] { net->poll(); });
      return host.appended == "CQ";
    }));
    EXPECT_EQ(replies(other), std::vector<std::string>{"CQ\r\n"});
    ASSERT_EQ(other.send_to("10.77.0.1", p, "\x1b" "4").error(), "");
    ASSERT_TRUE(wait_for([&] { return stopped.load() == 1; }));
    keyer_pc.run([&] { net->poll(); });
    EXPECT_EQ(host.aborts, 1);
  }
  EXPECT_EQ(net->refused(), 2u);
  keyer_pc.run([&] { net.reset(); });
}

}  // namespace
}  // namespace keyspark
