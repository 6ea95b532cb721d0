// The receiving thread's pacing, driven through simulated time: datagrams from phones sending in
// step, render callbacks on a steady period, and the thread's loop as links.cpp runs it.

#include "receive_pacing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace vocari {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kPeriodNs = 10'666'667;  // 512 frames at 48000 Hz

struct Outcome {
    int wakeUps = 0;
    int pacedWakeUps = 0;
    // Datagrams that came at least the lead before a callback but were taken after it: each
    // would have been played one callback later than a thread woken by every datagram plays it.
    int missedCallbacks = 0;
    bool pacedAtEnd = false;
};

// `phones` phones each send a packet every `packetNs`, all at once (one process, one timer);
// the device calls back every kPeriodNs from 0.37 ms on; the thread runs the loop of audioLoop
// for `seconds`: plan, sleep or wait for the socket, take what is queued.
Outcome simulate(int phones, int64_t packetNs, double seconds, bool rendering = true) {
    ReceivePacing pacing;
    const auto end = static_cast<int64_t>(seconds * 1e9);
    const int64_t firstCallback = 370'000;
    std::vector<int64_t> queued;  // arrival times of datagrams not yet taken
    int64_t nextSend = 0;
    int64_t now = 0;
    Outcome outcome;
    const auto lastCallbackBy = [&](int64_t t) -> int64_t {
        if (!rendering || t < firstCallback) {
            return 0;
        }
        return firstCallback + (t - firstCallback) / kPeriodNs * kPeriodNs;
    };
    const auto take = [&](int64_t at) {
        for (const int64_t arrival : queued) {
            // The first callback at least the lead after the arrival.
            const int64_t due = lastCallbackBy(arrival + kPeriodNs + ReceivePacingConfig{}.leadNs);
            if (rendering && due != 0 && at > due) {
                ++outcome.missedCallbacks;
            }
        }
        pacing.taken(static_cast<unsigned>(queued.size()), 0, at);
        queued.clear();
    };
    while (now < end) {
        const auto plan = pacing.plan(now, lastCallbackBy(now), rendering ? kPeriodNs : 0, 0);
        ++outcome.wakeUps;
        if (plan.paced) {
            ++outcome.pacedWakeUps;
            EXPECT_GE(plan.wakeNs, now);
            now = plan.wakeNs;
            for (; nextSend <= now; nextSend += packetNs) {
                queued.insert(queued.end(), static_cast<size_t>(phones), nextSend);
            }
            take(now);
        } else {
            // Woken by the next datagram; the others sent with it are queued by then.
            now = std::max(now, nextSend);
            queued.insert(queued.end(), static_cast<size_t>(phones), nextSend);
            nextSend += packetNs;
            take(now);
        }
    }
    outcome.pacedAtEnd = pacing.paced();
    return outcome;
}

TEST(ReceivePacing, EightPhonesCostOneWakeUpACallbackAndNoPacketMissesItsCallback) {
    for (const int64_t packetMs : {5, 10, 20}) {
        const Outcome outcome = simulate(8, packetMs * kMs, 20.0);
        const double callbacks = 20.0 * 1e9 / static_cast<double>(kPeriodNs);
        SCOPED_TRACE(packetMs);
        EXPECT_TRUE(outcome.pacedAtEnd);
        // The first second or so learns the rate, waking for every datagram.
        EXPECT_LE(outcome.wakeUps, callbacks + 1500.0 / static_cast<double>(packetMs));
        EXPECT_EQ(outcome.missedCallbacks, 0);
    }
}

TEST(ReceivePacing, FewDatagramsOrNoRenderKeepWaitingForTheSocket) {
    // One phone, even with 5 ms packets: 2.1 datagrams a callback, not worth the lead's
    // latency.
    for (const int64_t packetMs : {5, 20}) {
        const Outcome one = simulate(1, packetMs * kMs, 10.0);
        EXPECT_FALSE(one.pacedAtEnd);
        EXPECT_EQ(one.pacedWakeUps, 0);
        EXPECT_EQ(one.missedCallbacks, 0);
    }
    // No render (no device yet, or it went away): nothing to pace by.
    const Outcome idle = simulate(8, 10 * kMs, 5.0, false);
    EXPECT_EQ(idle.pacedWakeUps, 0);
}

TEST(ReceivePacing, GoesBackToTheSocketWhenTheRateFallsOrTheRenderStops) {
    ReceivePacing pacing;
    // Eight phones with 20 ms packets for three seconds.
    int64_t now = 0;
    for (int i = 0; i < 150; ++i) {
        now += 20 * kMs;
        pacing.taken(8, 0, now);
    }
    EXPECT_TRUE(pacing.plan(now, now - kMs, kPeriodNs, 0).paced);
    // A feeding deadline before the drain is kept.
    const auto early = pacing.plan(now, now - kMs, kPeriodNs, now + 2 * kMs);
    EXPECT_TRUE(early.paced);
    EXPECT_EQ(early.wakeNs, now + 2 * kMs);
    // The render stopped five periods ago.
    EXPECT_FALSE(pacing.plan(now + 5 * kPeriodNs, now, kPeriodNs, 0).paced);
    // Phones left: a few seconds later the rate is below one every other callback.
    now += 3'000'000'000;
    const auto plan = pacing.plan(now, now - kMs, kPeriodNs, now + 50 * kMs);
    EXPECT_FALSE(plan.paced);
    EXPECT_EQ(plan.wakeNs, now + 50 * kMs);
}

TEST(ReceivePacing, DatagramsFromNoPhoneKeepTheThreadOnTheSocket) {
    // Eight phones with 10 ms packets, and garbage coming at about 50 000 datagrams a second:
    // a callback's sleep would let it fill the socket's buffer and drop the phones' packets.
    ReceivePacing pacing;
    int64_t now = 0;
    for (int i = 0; i < 300; ++i) {
        now += 10 * kMs;
        pacing.taken(8, 500, now);
        EXPECT_FALSE(pacing.plan(now, now - kMs, kPeriodNs, 0).paced) << i;
    }
    // The flood stops: the phones alone are paced again once its average has decayed, some
    // five seconds later.
    bool paced = false;
    for (int i = 0; i < 1000 && !paced; ++i) {
        now += 10 * kMs;
        pacing.taken(8, 0, now);
        paced = pacing.plan(now, now - kMs, kPeriodNs, 0).paced;
        EXPECT_LT(i, 600);
    }
    EXPECT_TRUE(paced);
    // A client guessing codes a few times a second is no reason to leave pacing.
    for (int i = 0; i < 300; ++i) {
        now += 10 * kMs;
        pacing.taken(8, i % 20 == 0 ? 1 : 0, now);
        EXPECT_TRUE(pacing.plan(now, now - kMs, kPeriodNs, 0).paced) << i;
    }
}

}  // namespace
}  // namespace vocari
