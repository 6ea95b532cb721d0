/*
 * Drives a session through a simulated timeline on a manual clock, jumping from event to event:
 * device callbacks every period, packet arrivals, and the receiving thread's feeding deadlines.
 * Each step moves the clock to the earliest pending event, lets a due callback pull from the
 * jitter buffer, passes due arrivals to the arrive hook, and feeds the buffer if the thread woke.
 */
#include "simulated_playout.h"

#include <algorithm>

#include "ingest.h"

namespace vocari::test {

void playSimulatedTimeline(Session& session, ManualClock& clock, const Arrivals& arrivals,
                           int64_t firstRenderNs, size_t callbackFrames, double sampleRate,
                           const PlayoutEvents& events) {
    const auto periodNs =
        static_cast<int64_t>(static_cast<double>(callbackFrames) * 1e9 / sampleRate);
    std::vector<float> out(2 * callbackFrames);
    int64_t lastRender = 0;
    int64_t nextRender = firstRenderNs;
    size_t arrived = 0;
    bool awake = true;
    int64_t feedAt = 0;
    int64_t heldUpUntil = 0;
    while (arrived < arrivals.size()) {
        // The next event: a callback, an arrival, or the receiving thread's feeding deadline,
        // as the thread planned it when it last woke; while the thread is held up, a callback
        // or the moment it runs again.
        if (awake) {
            // Replanned only when the thread wakes, so a thread that sleeps through callbacks
            // keeps its old deadline; zero means no deadline.
            feedAt = feedDeadline(session, clock.nowNs(), lastRender);
            if (feedAt != 0 && events.feedDelay) {
                feedAt += events.feedDelay();
            }
        }
        int64_t next = nextRender;
        if (heldUpUntil != 0) {
            next = std::min(next, heldUpUntil);
        } else {
            next = std::min(next, arrivals[arrived].first);
            if (feedAt != 0) {
                next = std::min(next, feedAt);
            }
        }
        // The max keeps the clock from stepping backward when the chosen event is already past.
        clock.set(std::max(next, clock.nowNs()));
        const bool wasHeldUp = heldUpUntil != 0;
        heldUpUntil = events.heldUpUntil ? events.heldUpUntil(clock.nowNs()) : 0;
        if (heldUpUntil <= clock.nowNs()) {
            heldUpUntil = 0;
        }
        const bool running = heldUpUntil == 0;
        awake = running &&
                (wasHeldUp || events.wakesOnCallbacks || (feedAt != 0 && clock.nowNs() >= feedAt) ||
                 arrivals[arrived].first <= clock.nowNs());
        if (clock.nowNs() >= nextRender) {
            if (events.beforePull) {
                events.beforePull();
            }
            session.jitter->pull(out.data(), callbackFrames);
            // The scheduled time, not the clock, which may have run past it.
            lastRender = nextRender;
            nextRender += periodNs;
        }
        // Packets that came during a hold-up are read together once it ends, each with its own
        // arrival time.
        for (; running && arrived < arrivals.size() && arrivals[arrived].first <= clock.nowNs();
             ++arrived) {
            events.arrive(arrivals[arrived].second, arrivals[arrived].first, lastRender);
        }
        if (awake) {
            feedOnTime(session, clock, lastRender);
        }
        if (events.afterStep) {
            events.afterStep();
        }
    }
}

}  // namespace vocari::test
