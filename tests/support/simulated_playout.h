#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "manual_clock.h"
#include "session_table.h"

namespace vocari::test {

// (arrival time, sequence) of each packet that reaches the receiver, in arrival order.
using Arrivals = std::vector<std::pair<int64_t, uint32_t>>;

// What a simulated timeline does at its events.
struct PlayoutEvents {
    // Just before each device callback pulls from the session.
    std::function<void()> beforePull;
    // A packet arrives; the receiver ingests it. `lastRenderNs`: the last callback's time.
    std::function<void(uint32_t sequence, int64_t arrivalNs, int64_t lastRenderNs)> arrive;
    // After each step of the timeline, once the receiving thread has fed the buffer.
    std::function<void()> afterStep;
    // How late the receiving thread wakes for its feeding deadline (none: on time).
    std::function<int64_t()> feedDelay;
    // Whether the receiving thread wakes at every callback, as a thread paced by the render
    // does; false: only for a packet or its feeding deadline, as a thread waiting for one
    // phone's packets does, so what a callback changes it sees only at its next wake.
    bool wakesOnCallbacks = true;
    // The end of a stretch this host holds the receiving thread up, when `now` falls in one;
    // otherwise no later than `now`. While held up the thread neither reads what arrives nor
    // keeps a deadline, and callbacks go on; it then reads the waiting packets with their
    // arrival times, as the daemon's kernel timestamps keep them.
    std::function<int64_t(int64_t now)> heldUpUntil;
};

// Plays `arrivals` into `session` on one simulated timeline, the way the daemon's threads meet:
// a device callback of `callbackFrames` every period from `firstRenderNs`, each packet at its
// arrival time, and the receiving thread feeding the buffer at its deadlines. `clock` is moved
// from event to event; the timeline ends with the last arrival.
void playSimulatedTimeline(Session& session, ManualClock& clock, const Arrivals& arrivals,
                           int64_t firstRenderNs, size_t callbackFrames, double sampleRate,
                           const PlayoutEvents& events);

}  // namespace vocari::test
