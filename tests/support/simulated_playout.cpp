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
    while (arrived < arrivals.size()) {
        // The next event: a callback, an arrival, or the receiving thread's feeding deadline,
        // as the thread planned it when it last woke.
        if (awake) {
            feedAt = feedDeadline(session, clock.nowNs(), lastRender);
            if (feedAt != 0 && events.feedDelay) {
                feedAt += events.feedDelay();
            }
        }
        int64_t next = std::min(nextRender, arrivals[arrived].first);
        if (feedAt != 0) {
            next = std::min(next, feedAt);
        }
        clock.set(std::max(next, clock.nowNs()));
        awake = events.wakesOnCallbacks || (feedAt != 0 && clock.nowNs() >= feedAt) ||
                arrivals[arrived].first <= clock.nowNs();
        if (clock.nowNs() >= nextRender) {
            if (events.beforePull) {
                events.beforePull();
            }
            session.jitter->pull(out.data(), callbackFrames);
            lastRender = nextRender;
            nextRender += periodNs;
        }
        for (; arrived < arrivals.size() && arrivals[arrived].first <= clock.nowNs(); ++arrived) {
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
