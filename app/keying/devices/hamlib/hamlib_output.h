// The radio's own keyer as the output, over CAT through Hamlib. Hamlib confirms no character and
// signals no end of the rig's buffer, and how far a stop reaches differs from rig to rig: so the text
// goes in short pieces, paced by Keyspark's timing model at the rig's speed, and every character is
// reported started and sent at its estimated time. Hold, clear and edits reach the rig within one
// piece; a hold or clear also asks the rig to stop the piece it is keying.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/events.h"
#include "base/thread_event.h"
#include "keying/cw_output.h"
#include "keying/devices/hamlib/cat_pacing.h"
#include "keying/devices/hamlib/hamlib_rig.h"
#include "keying/output_setup.h"
#include "keying/transmit_queue.h"

namespace keyspark {

/// Seconds between quiet reopens of a rig that stopped answering, while text waits: the same
/// interval as the serial ports' reopen.
inline constexpr double CAT_REOPEN_INTERVAL_S = 3.0;
/// Characters a piece may take from the queue: its text of at most 24 characters with the speed
/// marks, prosign brackets and characters the rig cannot key that it covers.
inline constexpr std::size_t CAT_AHEAD = 48;

/// How the status line and messages name a rig: "CAT IC-7300 /dev/ttyUSB1", with Hamlib's model
/// name ("CAT model 1234 …" for a model Hamlib does not know).
std::string cat_label(const HamlibSetup& setup);

/// Keys the transmitter through the rig's keyer. A pacing thread of its own takes pieces from the
/// queue and hands them to the rig's I/O thread (HamlibRig); no operation waits for the rig.
///
/// A rig that stops answering, or cannot be opened, is reported once as ev::Error ("CAT <model>
/// <device>: <reason>", LostPort::keying, with the new port generation); the unsent text stays in
/// the queue and the rig is opened again quietly every CAT_REOPEN_INTERVAL_S while text waits.
class HamlibOutput final : public CwOutput {
 public:
  HamlibOutput(EventQueue& events, std::shared_ptr<TransmitQueue> queue, HamlibSetup setup);
  ~HamlibOutput() override;
  HamlibOutput(const HamlibOutput&) = delete;
  HamlibOutput& operator=(const HamlibOutput&) = delete;

  OutputCaps caps() const override;
  std::string label() const override { return label_; }

  /// Starts the pacing thread, which opens the rig.
  void start() override;
  bool join(double timeout) override;
  void stop() noexcept override;
  void wake() noexcept override { wake_.set(); }

  /// Holds the queue, asks the rig to stop and PTT off; the pacing thread puts the characters of
  /// the piece not yet estimated sent back in front of the queue.
  void hold() override;
  void resume() override;
  /// Clears the queue, asks the rig to stop and PTT off; what was taken is dropped.
  void clear() override;
  void timing_changed() override;

  /// The rig is open, can key Morse from text, and no test key-down blocks sending.
  bool ready() const override;
  bool busy() const override { return busy_.load(); }
  bool ptt_on() const override { return ptt_on_.load(); }
  bool ptt_enabled() const override { return setup_.ptt; }

  /// A rig's keyer keys only from text: a failure (unless the generation moved on).
  Result<bool> manual_key_down(std::uint64_t g) override;
  /// PTT on by CAT (when PTT by CAT is set up); handed to the rig's thread, not waited for: a
  /// refusal arrives as ev::Error. A failure while the rig is not open.
  Result<bool> manual_ptt_on(std::uint64_t g) override;
  Status key_up_safe() override;
  Status ptt_off_safe() override;
  bool test_active() const override { return test_active_.load(); }
  void set_test_active(bool on) override;
  /// No transmit event: the CAT link is what keys.
  void reset_tx_event_if_idle() override {}

  std::uint64_t port_generation() const override { return port_gen_.load(); }
  /// The rig was lost with PTT asked on; reopening it switches PTT off.
  bool release_owed() const override { return release_owed_.load(); }

 private:
  /// Characters taken for one piece and the index of the first not yet reported sent.
  struct Taken {
    std::vector<TakenChar> chars;
    std::size_t sent = 0;
    std::span<const TakenChar> unsent() const { return std::span(chars).subspan(sent); }
  };

  void _run();
  void _drain_outcomes();
  /// The outcome of an awaited request, once it has come.
  std::optional<RigOutcome> _result(std::uint64_t id);
  /// Waits for the outcome of `id` until `deadline`; a stop ends the wait when `stoppable`.
  std::optional<RigOutcome> _await(std::uint64_t id, double deadline, bool stoppable);
  /// Opens the rig when it is due; waits a moment otherwise.
  void _keep_open();
  /// Takes, sends and paces one piece; false when there was nothing to send.
  bool _send_piece();
  /// Waits until `deadline` or `done()`; false when interrupted: stop, a hold or clear since `g`,
  /// a lost rig, or a piece the rig refused.
  bool _wait(double deadline, std::uint64_t g, const std::function<bool()>& done = nullptr);
  bool _interrupted(std::uint64_t g) const;
  /// Hands a request to the rig unless a hold or clear came in since `g`; under `rig_mu_`, so that a
  /// hold's stop never falls between the check and the request.
  std::optional<std::uint64_t> _request(std::uint64_t g, const std::function<std::uint64_t()>& req);
  bool _start_transmission(std::uint64_t g, const KeyerTiming& tm);
  void _give_back(std::span<const TakenChar> chars);
  /// After an interruption: the rig stopped, the unsent characters back, then the failure that
  /// interrupted, if any, handled.
  void _interrupt(std::span<const TakenChar> unsent);
  void _at_limit(std::span<const TakenChar> unsent, double limit);
  /// Asks the rig to stop keying and PTT off, where either is on; any thread.
  void _stop_rig();
  void _end_transmission();
  void _lost();
  void _refused();
  void _post(Event e) { events_.put(std::move(e)); }
  static double _now();

  EventQueue& events_;
  std::shared_ptr<TransmitQueue> queue_;
  const HamlibSetup setup_;
  const std::string label_;
  const bool can_send_morse_;

  ThreadEvent wake_;  // the queue's changes, the operations and the rig's outcomes
  std::atomic<bool> running_{true};
  std::atomic<bool> open_{false};
  std::atomic<bool> busy_{false};
  std::atomic<bool> ptt_on_{false};
  std::atomic<bool> test_active_{false};
  std::atomic<bool> release_owed_{false};
  std::atomic<std::uint64_t> port_gen_{0};
  std::atomic<std::uint64_t> ops_{0};  // +1 on every operation: a rest after a refusal ends
  std::atomic<double> manual_ptt_since_{0.0};

  // What the rig has been asked that a hold or clear must take back.
  std::mutex rig_mu_;
  bool rig_keying_ = false;     // text handed over since the last stop or the end of a transmission
  bool ptt_requested_ = false;  // PTT asked on since it was last asked off
  std::uint64_t last_stop_id_ = 0;

  // The rig thread's outcomes, for the pacing thread.
  std::mutex out_mu_;
  std::deque<RigOutcome> outcomes_;
  std::set<std::uint64_t> reported_ids_;  // manual PTT: a refusal is posted

  // The pacing thread's own state.
  std::set<std::uint64_t> awaited_;
  std::map<std::uint64_t, RigOutcome> results_;
  std::uint64_t open_id_ = 0;          // outcomes of requests before the last open concern a rig gone
  std::optional<std::string> lost_;    // the rig stopped answering: why
  std::optional<std::string> refused_; // the rig refused a piece: why
  bool error_reported_ = false;        // since the rig last opened
  bool morse_reported_ = false;
  bool tried_open_ = false;
  double last_open_try_ = 0.0;
  bool resting_ = false;               // after a refusal, until the next operation or edit
  std::uint64_t rest_ops_ = 0, rest_version_ = 0;
  int rig_wpm_ = 0;                    // the keyer speed the rig was given; 0: none since it opened
  double tx_start_ = 0.0;
  double prev_end_ = 0.0;              // the estimated end of the last piece, its letter gap included
  bool prev_ended_with_char_ = false;

  ThreadEvent finished_;
  std::thread thread_;
  // Last: its thread, which calls back into the members above, ends first.
  std::unique_ptr<HamlibRig> rig_;
};

}  // namespace keyspark
