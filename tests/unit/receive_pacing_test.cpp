// The receiving thread's pacing, driven through simulated time: datagrams from phones sending in
// or out of step, render callbacks on a steady period, and the thread's loop as links.cpp runs
// it.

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

enum class Phones { InStep, OutOfStep };

// `phones` phones each send a packet every `packetNs`: all at once (one process, one timer) or
// spread evenly over the packet (phones of their own); the device calls back every kPeriodNs
// from 0.37 ms on; the thread runs the loop of audioLoop for `seconds`: plan, sleep or wait for
// the socket, take what is queued.
Outcome simulate(int phones, int64_t packetNs, double seconds, Phones step = Phones::OutOfStep,
                 bool rendering = true) {
    ReceivePacing pacing;
    const auto end = static_cast<int64_t>(seconds * 1e9);
    const int64_t firstCallback = 370'000;
    const int64_t spacing = step == Phones::InStep ? 0 : packetNs / phones;
    int64_t nextSend = 0;  // the next datagram, of phone `nextPhone`
    int nextPhone = 0;
    const auto send = [&] {
        const int64_t at = nextSend;
        if (++nextPhone == phones) {
            nextPhone = 0;
            nextSend += packetNs - spacing * (phones - 1);
        } else {
            nextSend += spacing;
        }
        return at;
    };
    int64_t now = 0;
    Outcome outcome;
    const auto lastCallbackBy = [&](int64_t t) -> int64_t {
        if (!rendering || t < firstCallback) {
            return 0;
        }
        return firstCallback + (t - firstCallback) / kPeriodNs * kPeriodNs;
    };
    // Takes every datagram sent by `at`.
    const auto take = [&](int64_t at) {
        while (nextSend <= at) {
            const int64_t arrival = send();
            // The first callback at least the lead after the arrival.
            const int64_t due = lastCallbackBy(arrival + kPeriodNs + ReceivePacingConfig{}.leadNs);
            if (rendering && due != 0 && at > due) {
                ++outcome.missedCallbacks;
            }
            pacing.arrived(arrival, true);
        }
        pacing.taken(at);
    };
    while (now < end) {
        const auto plan = pacing.plan(now, lastCallbackBy(now), rendering ? kPeriodNs : 0, 0);
        ++outcome.wakeUps;
        if (plan.paced) {
            ++outcome.pacedWakeUps;
            EXPECT_GE(plan.wakeNs, now);
            now = plan.wakeNs;
        } else {
            // Woken by the next datagram; any sent with it are queued by then.
            now = std::max(now, nextSend);
        }
        take(now);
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
        EXPECT_LE(outcome.wakeUps, callbacks + 8 * 1500.0 / static_cast<double>(packetMs));
        EXPECT_EQ(outcome.missedCallbacks, 0);
    }
}

TEST(ReceivePacing, PhonesWhosePacketsComeTogetherKeepWaitingForTheSocket) {
    // Eight phones in step with 20 ms packets wake a waiting thread 50 times a second, fewer
    // than the device's 94 callbacks: pacing would cost more wake-ups, not fewer.
    for (const int64_t packetMs : {10, 20}) {
        const Outcome together = simulate(8, packetMs * kMs, 10.0, Phones::InStep);
        SCOPED_TRACE(packetMs);
        EXPECT_EQ(together.pacedWakeUps, 0);
        EXPECT_LE(together.wakeUps, 10 * 1000 / packetMs + 1);
        EXPECT_EQ(together.missedCallbacks, 0);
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
    const Outcome idle = simulate(8, 10 * kMs, 5.0, Phones::OutOfStep, false);
    EXPECT_EQ(idle.pacedWakeUps, 0);
}

// Eight phones out of step, one packet of `packetNs` each in the time up to `now`, and `others`
// datagrams from no phone, all taken at `now`.
void takePackets(ReceivePacing& pacing, int64_t now, int64_t packetNs, unsigned others = 0) {
    for (int64_t i = 1; i <= 8; ++i) {
        pacing.arrived(now - packetNs + i * packetNs / 8, true);
    }
    for (unsigned i = 0; i < others; ++i) {
        pacing.arrived(now, false);
    }
    pacing.taken(now);
}

TEST(ReceivePacing, GoesBackToTheSocketWhenTheRateFallsOrTheRenderStops) {
    ReceivePacing pacing;
    // Eight phones with 20 ms packets for three seconds.
    int64_t now = 0;
    for (int i = 0; i < 150; ++i) {
        now += 20 * kMs;
        takePackets(pacing, now, 20 * kMs);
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
        takePackets(pacing, now, 10 * kMs, 500);
        EXPECT_FALSE(pacing.plan(now, now - kMs, kPeriodNs, 0).paced) << i;
    }
    // The flood stops: the phones alone are paced again once its average has decayed, some
    // five seconds later.
    bool paced = false;
    for (int i = 0; i < 1000 && !paced; ++i) {
        now += 10 * kMs;
        takePackets(pacing, now, 10 * kMs);
        paced = pacing.plan(now, now - kMs, kPeriodNs, 0).paced;
        EXPECT_LT(i, 600);
    }
    EXPECT_TRUE(paced);
    // A client guessing codes a few times a second is no reason to leave pacing.
    for (int i = 0; i < 300; ++i) {
        now += 10 * kMs;
        takePackets(pacing, now, 10 * kMs, i % 20 == 0 ? 1 : 0);
        EXPECT_TRUE(pacing.plan(now, now - kMs, kPeriodNs, 0).paced) << i;
    }
}

}  // namespace
}  // namespace vocari
