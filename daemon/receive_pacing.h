#pragma once

// When the Wi-Fi receiving thread next looks at its socket.
//
// Woken by every datagram, eight phones cost some four hundred wake-ups a second, and on a
// virtual machine a wake-up costs about as much as decoding the packet it brings. The render
// only reads a ring at its callbacks, so a packet decoded the moment it comes is played no
// sooner than one decoded just before the next callback. While the socket would wake the thread
// more often than the device takes callbacks, the thread therefore paces itself by the render:
// it sleeps until shortly before the next callback (or until a session's feeding deadline,
// whichever is first), takes everything queued in one go and goes back to sleep; one wake-up a
// callback, whatever the number of phones. With fewer wake-ups than callbacks (one phone, or
// phones whose packets come together) waiting for the socket is the cheaper, and it does that.
// What the socket would cost is counted the same in either mode: from the times the kernel
// received the datagrams, those within `burstGapNs` of the one before would have come with it.
// Packets keep those times, so clock tracking and network delays see no difference.
//
// Only the phones' own datagrams count towards pacing. Anything else (a flood of garbage, a
// client guessing codes) keeps the thread on the socket: while it sleeps, such traffic would
// fill the socket's buffer and the kernel would drop the phones' packets with it.
//
// Receiving thread only. Pure: time comes in as arguments.

#include <cstdint>

namespace vocari {

struct ReceivePacingConfig {
    // The queue is taken this long before the callback is due: time for waking late and for
    // decoding what came.
    int64_t leadNs = 1'000'000;
    // Datagrams the kernel received closer together than this would have been taken by one
    // wake-up of a thread waiting for the socket.
    int64_t burstGapNs = 500'000;
    // Pace from this many such wake-ups a callback on average, and wait for the socket again below
    // the other figure: apart, so a rate near the threshold does not flip the mode every time.
    // Pacing costs about the lead in latency (what comes in the last `leadNs` before a callback
    // waits for the next), so it waits for a rate where wake-ups add up: several phones, not one
    // phone with short packets.
    double pacedAbovePerCallback = 3.0;
    double eventBelowPerCallback = 2.0;
    // Datagrams from no phone, a callback on average, above which the thread stays on the
    // socket: the buffer holds a hundred or so, and a callback's sleep must not fill it.
    double foreignAbovePerCallback = 4.0;
    // The datagram rates are averaged over about this long.
    double rateSeconds = 1.0;
    // The render counts as running while its last callback is at most this many periods old.
    double renderAlivePeriods = 4.0;
};

class ReceivePacing {
  public:
    explicit ReceivePacing(const ReceivePacingConfig& config = {}) : config_(config) {}

    // A datagram the kernel received at `receivedNs`, from an admitted phone or from anyone else.
    void arrived(int64_t receivedNs, bool phone);
    // What arrived since the last call was taken from the socket at `now`.
    void taken(int64_t now);

    struct Plan {
        // True: sleep until `wakeNs` without watching the socket, then take what is queued.
        // False: wait for the socket, up to `wakeNs` (0: no deadline).
        bool paced = false;
        int64_t wakeNs = 0;
    };

    // What to do next at `now`. `lastRenderNs`: when the last render callback ran (0: never);
    // `periodNs`: the time between callbacks (0: unknown); `feedDeadlineNs`: the earliest
    // session feeding deadline (0: none).
    Plan plan(int64_t now, int64_t lastRenderNs, int64_t periodNs, int64_t feedDeadlineNs);

    // The wake-ups a second the phones' datagrams would cost, as averaged at `now`.
    double rate(int64_t now) const { return decayed(rate_, now); }
    // Everyone else's.
    double foreignRate(int64_t now) const { return decayed(foreignRate_, now); }
    bool paced() const { return paced_; }

  private:
    double decayed(double rate, int64_t now) const;

    ReceivePacingConfig config_;
    double rate_ = 0.0;         // the phones' wake-ups a second, as of lastNs_
    double foreignRate_ = 0.0;  // others' datagrams a second, as of lastNs_
    int64_t lastNs_ = 0;
    unsigned bursts_ = 0;  // phone wake-ups arrived since the last `taken`
    unsigned others_ = 0;  // others' datagrams arrived since the last `taken`
    int64_t lastPhoneReceivedNs_ = 0;
    bool paced_ = false;
};

}  // namespace vocari
