// Playout control on simulated links: the daemon's own ingest and jitter consumer, fed and
// pulled on one simulated timeline (packet arrivals, 512-frame device callbacks, the receiving
// thread's feeding deadlines), so ten minutes take a second and every run gives the same
// figures. The network rows run on this machine's real processes and vary by half their
// dropouts from run to run; here a change to the target logic shows what it does alone.
//
// Each link is played with the adaptive presets and with fixed targets, and each preset is
// compared with the fixed targets at the same mean fill: what the best buffer chosen in
// hindsight, never moving, would have done.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ingest.h"
#include "manual_clock.h"
#include "session_table.h"
#include "simulated_playout.h"

namespace vocari {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSecond = 1'000'000'000;
constexpr size_t kCallback = 512;
constexpr double kBaseDelayMs = 5.0;

struct Link {
    const char* name;
    double lossPercent;
    double paretoScaleMs;  // Lomax extra delay, shape 2.5: the mean is scale / 1.5
    double reorderPercent;
    int packetMs = 20;
};

struct Outcome {
    double dropoutsPerMinute = 0.0;   // packets that came but were not played, and underruns
    double meanFillMs = 0.0;          // the buffer's depth just before each callback
    double underrunsPerMinute = 0.0;  // of the dropouts, the buffer running dry
};

// (arrival, sequence) of every packet that is not lost, in arrival order.
test::Arrivals arrivals(const Link& link, int64_t start, double seconds, uint64_t seed) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    test::Arrivals out;
    const auto packets = static_cast<uint32_t>(seconds * 1000.0 / link.packetMs);
    bool previousHeld = false;
    for (uint32_t sequence = 0; sequence < packets; ++sequence) {
        if (uniform(random) * 100.0 < link.lossPercent) {
            previousHeld = false;
            continue;
        }
        double delayMs = kBaseDelayMs;
        if (link.paretoScaleMs > 0) {
            delayMs += link.paretoScaleMs * (std::pow(1.0 - uniform(random), -1.0 / 2.5) - 1.0);
        }
        const int64_t arrival = static_cast<int64_t>(sequence) * link.packetMs * kMs +
                                std::llround(std::min(delayMs, 2000.0) * 1e6);
        out.emplace_back(start + arrival, sequence);
        // Overtaken: it comes just after the next packet.
        const bool held = !previousHeld && uniform(random) * 100.0 < link.reorderPercent;
        if (previousHeld && out.size() >= 2) {
            out[out.size() - 2].first = out.back().first + 100'000;
        }
        previousHeld = held;
    }
    std::stable_sort(out.begin(), out.end());
    return out;
}

// This machine's stalls, as a sleep loop sees them: the receiving thread held up for 8 to 40 ms
// about five times a minute, at random. (start, end) of each, in order.
std::vector<std::pair<int64_t, int64_t>> hostStalls(int64_t start, double seconds, uint64_t seed) {
    std::mt19937_64 random(seed ^ 0x5eed5eedULL);
    std::exponential_distribution<double> gapSeconds(5.0 / 60.0);
    std::uniform_real_distribution<double> lengthMs(8.0, 40.0);
    std::vector<std::pair<int64_t, int64_t>> stalls;
    for (double at = gapSeconds(random); at < seconds; at += gapSeconds(random)) {
        const int64_t from = start + std::llround(at * 1e9);
        stalls.emplace_back(from, from + std::llround(lengthMs(random) * 1e6));
    }
    return stalls;
}

Outcome play(const Link& link, uint32_t preset, int fixedMs, double seconds, uint64_t seed,
             bool stalls) {
    test::ManualClock clock{100 * kSecond};
    SessionTable table{48000.0, 45.0};
    Session& session = *table.claim(0, 8, 0, clock.nowNs());
    session.jitter->requestPreset(preset, fixedMs);
    const auto packetFrames = static_cast<uint16_t>(48 * link.packetMs);
    const std::vector<uint8_t> samples(2 * size_t{packetFrames}, 0);
    const int64_t start = clock.nowNs();
    const auto schedule = arrivals(link, start, seconds, seed);
    double fillSum = 0.0;
    uint64_t fills = 0;
    test::PlayoutEvents events;
    const auto heldUp =
        stalls ? hostStalls(start, seconds, seed) : std::vector<std::pair<int64_t, int64_t>>{};
    events.heldUpUntil = [&heldUp](int64_t now) {
        auto after = std::upper_bound(heldUp.begin(), heldUp.end(), std::make_pair(now, INT64_MAX));
        return after == heldUp.begin() ? int64_t{0} : std::prev(after)->second;
    };
    events.beforePull = [&] {
        if (session.jitter->playing()) {
            fillSum += static_cast<double>(session.ring.depth());
            ++fills;
        }
    };
    events.arrive = [&](uint32_t sequence, int64_t arrivalNs, int64_t lastRenderNs) {
        ingestAudio(session, {sequence, packetFrames, 1, 0, 0}, samples, arrivalNs, clock,
                    lastRenderNs);
        // The simulated phone's clock is the device's: no estimate to wait for.
        session.jitter->setSenderRatio(1.0, true);
    };
    test::playSimulatedTimeline(session, clock, schedule, start + 3 * kMs, kCallback, 48000.0,
                                events);
    // Packets that came and were not played: given up on, or skipped. Those still held when
    // the last packet came were neither: the run ended while they waited for a missing one.
    const int64_t notPlayed = static_cast<int64_t>(schedule.size()) -
                              static_cast<int64_t>(session.packets.load()) -
                              static_cast<int64_t>(session.stash.size());
    Outcome outcome;
    outcome.dropoutsPerMinute =
        static_cast<double>(notPlayed + session.jitter->underruns()) * 60.0 / seconds;
    outcome.underrunsPerMinute = static_cast<double>(session.jitter->underruns()) * 60.0 / seconds;
    outcome.meanFillMs =
        fills == 0 ? 0.0 : session.jitter->depthMs(fillSum / static_cast<double>(fills));
    return outcome;
}

Outcome averaged(const Link& link, uint32_t preset, int fixedMs, double seconds, int seeds,
                 bool stalls) {
    Outcome sum;
    for (int seed = 0; seed < seeds; ++seed) {
        const Outcome one =
            play(link, preset, fixedMs, seconds, 7 + static_cast<uint64_t>(seed), stalls);
        sum.dropoutsPerMinute += one.dropoutsPerMinute / seeds;
        sum.meanFillMs += one.meanFillMs / seeds;
        sum.underrunsPerMinute += one.underrunsPerMinute / seeds;
    }
    return sum;
}

// The fixed targets' dropouts at `fillMs`, interpolated between the targets run (sorted by fill).
double fixedAt(const std::vector<Outcome>& fixed, double fillMs) {
    if (fillMs <= fixed.front().meanFillMs) {
        return fixed.front().dropoutsPerMinute;
    }
    for (size_t i = 1; i < fixed.size(); ++i) {
        if (fillMs <= fixed[i].meanFillMs) {
            const double share = (fillMs - fixed[i - 1].meanFillMs) /
                                 (fixed[i].meanFillMs - fixed[i - 1].meanFillMs);
            return fixed[i - 1].dropoutsPerMinute +
                   share * (fixed[i].dropoutsPerMinute - fixed[i - 1].dropoutsPerMinute);
        }
    }
    return fixed.back().dropoutsPerMinute;
}

// The least fill at which a fixed target has no more than `perMinute` dropouts, interpolated
// between the targets run; -1 when none has so few.
double fixedFillFor(const std::vector<Outcome>& fixed, double perMinute) {
    for (size_t i = 0; i < fixed.size(); ++i) {
        if (fixed[i].dropoutsPerMinute <= perMinute + 1e-9) {
            if (i == 0) {
                return fixed[i].meanFillMs;
            }
            const Outcome& above = fixed[i - 1];
            const double share = (above.dropoutsPerMinute - perMinute) /
                                 (above.dropoutsPerMinute - fixed[i].dropoutsPerMinute);
            return above.meanFillMs + share * (fixed[i].meanFillMs - above.meanFillMs);
        }
    }
    return -1.0;
}

}  // namespace
}  // namespace vocari

int main(int argc, char** argv) {
    using namespace vocari;
    double seconds = 600;
    int seeds = 3;
    bool usable = true;
    bool stalls = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0) {
            seconds = 10;
            seeds = 1;
        } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--seeds") == 0 && i + 1 < argc) {
            seeds = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--host-stalls") == 0) {
            stalls = true;
        } else {
            usable = false;
        }
    }
    if (!usable || seconds <= 0 || seeds < 1) {
        std::fprintf(
            stderr,
            "usage: playout_sim_bench [--seconds N] [--seeds K] [--host-stalls] [--smoke]\n");
        return 2;
    }
    const Link links[] = {
        {"clean", 0.0, 0.0, 0.0},
        {"5 % loss, Pareto jitter of mean 3 ms", 5.0, 4.5, 0.0},
        {"2 % reordering", 0.0, 0.0, 2.0},
        {"5 % loss, Pareto jitter of mean 3 ms, 10 ms packets", 5.0, 4.5, 0.0, 10},
        {"5 % loss, Pareto jitter of mean 3 ms, 5 ms packets", 5.0, 4.5, 0.0, 5},
    };
    const std::pair<const char*, uint32_t> presets[] = {
        {"low", static_cast<uint32_t>(protocol::BufferPreset::Low)},
        {"balanced", static_cast<uint32_t>(protocol::BufferPreset::Balanced)},
        {"safe", static_cast<uint32_t>(protocol::BufferPreset::Safe)},
    };
    std::printf(
        "Simulated: 20 ms packets unless the network says, 512-frame callbacks, %g s a run, %d "
        "seeds averaged%s\n\n",
        seconds, seeds,
        stalls ? "; the receiving thread held up 8 to 40 ms about five times a minute" : "");
    std::printf(
        "| network | preset | dropouts/min | of which underruns | mean fill | fixed target's "
        "dropouts/min at that fill | fixed target's fill for as few |\n"
        "|---|---|---|---|---|---|---|\n");
    for (const Link& link : links) {
        std::vector<Outcome> fixed;
        for (int ms = 30; ms <= 150; ms += 10) {
            fixed.push_back(averaged(link, static_cast<uint32_t>(protocol::BufferPreset::Fixed), ms,
                                     seconds, seeds, stalls));
        }
        for (const auto& [name, preset] : presets) {
            const Outcome adaptive = averaged(link, preset, 40, seconds, seeds, stalls);
            const double asFew = fixedFillFor(fixed, adaptive.dropoutsPerMinute);
            std::printf("| %s | %s | %.2f | %.2f | %.1f ms | %.2f | %s |\n", link.name, name,
                        adaptive.dropoutsPerMinute, adaptive.underrunsPerMinute,
                        adaptive.meanFillMs, fixedAt(fixed, adaptive.meanFillMs),
                        asFew < 0 ? "none up to 150 ms"
                                  : (std::to_string(std::lround(asFew)) + " ms").c_str());
        }
    }
    return 0;
}
