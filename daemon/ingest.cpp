#include "ingest.h"

#include <opus.h>

#include <algorithm>
#include <cmath>

#include "session_table.h"

namespace vocari {

namespace {

constexpr int kStreamRate = 48000;
constexpr int kMaxFrames = 1024;
// A one-way delay outside [0, 500] ms is not believed.
constexpr double kMaxNetDelayMs = 500.0;
constexpr double kNetDelaySmoothing = 0.01;

bool headerValid(const protocol::AudioHeader& header, size_t payloadLength) {
    const bool pcm = header.codec == static_cast<uint8_t>(protocol::Codec::Pcm);
    const bool opus = header.codec == static_cast<uint8_t>(protocol::Codec::Opus);
    if ((!pcm && !opus) || header.frames < 1 || header.frames > kMaxFrames ||
        (header.channels != 1 && header.channels != 2)) {
        return false;
    }
    if (pcm) {
        return payloadLength == size_t{header.frames} * header.channels * 2;
    }
    return payloadLength >= 1 && payloadLength <= kMaxOpusPacket;
}

// Spreads n mono samples at the start of `block` over both channels, in place (from the end, so
// nothing is overwritten before it is read).
void monoToStereo(float* block, size_t n) {
    for (size_t i = n; i-- > 0;) {
        block[2 * i + 1] = block[i];
        block[2 * i] = block[i];
    }
}

// The session's decoder for `channels`, made (or remade for another channel count) on demand.
OpusDecoder* decoderFor(Session& session, int channels) {
    if (session.decoder != nullptr && session.decoderChannels != channels) {
        opus_decoder_destroy(session.decoder);
        session.decoder = nullptr;
        session.decoderChannels = 0;
    }
    if (session.decoder == nullptr) {
        int error = OPUS_OK;
        OpusDecoder* made = opus_decoder_create(kStreamRate, channels, &error);
        if (error != OPUS_OK || made == nullptr) {
            if (made != nullptr) {
                opus_decoder_destroy(made);
            }
            return nullptr;
        }
        session.decoder = made;
        session.decoderChannels = channels;
    }
    return session.decoder;
}

// Decoder output (n frames of the decoder's channels at the start of `block`) as stereo floats.
size_t stereoFloats(float* block, int decoded, int channels) {
    const auto n = static_cast<size_t>(decoded);
    if (channels == 1) {
        monoToStereo(block, n);
    }
    return 2 * n;
}

// Opus packet-loss concealment for the `missing` packets before this one, each as long as this
// one; written straight into the ring.
void conceal(Session& session, OpusDecoder* decoder, uint32_t missing, int frames, float* block) {
    for (uint32_t i = 0; i < missing; ++i) {
        const int n = opus_decode_float(decoder, nullptr, 0, block, frames, 0);
        if (n < 1) {
            return;
        }
        session.ring.write(block, stereoFloats(block, n, session.decoderChannels));
    }
}

void updateNetworkDelay(Session& session, int64_t senderTimeNs, int64_t arrivalNs) {
    if (!session.ptp.isFresh(arrivalNs)) {
        session.netDelayValid.store(false, std::memory_order_relaxed);
        return;
    }
    const int64_t offset = session.ptp.offsetAt(arrivalNs);
    // Wrapping arithmetic: the sender time is whatever the phone put there.
    const auto deltaNs =
        static_cast<int64_t>(static_cast<uint64_t>(arrivalNs) -
                             static_cast<uint64_t>(senderTimeNs) + static_cast<uint64_t>(offset));
    const double delayMs = static_cast<double>(deltaNs) / 1e6;
    if (!(delayMs >= 0.0 && delayMs <= kMaxNetDelayMs)) {
        session.netDelayValid.store(false, std::memory_order_relaxed);
        return;
    }
    const double smoothed =
        session.netDelayValid.load(std::memory_order_relaxed)
            ? (1.0 - kNetDelaySmoothing) * session.netDelayMs.load(std::memory_order_relaxed) +
                  kNetDelaySmoothing * delayMs
            : delayMs;
    session.netDelayMs.store(smoothed, std::memory_order_relaxed);
    session.netDelayValid.store(true, std::memory_order_relaxed);
}

}  // namespace

namespace ingest_detail {

void convertPcm(const uint8_t* samples, size_t frames, int channels, float* out) {
    constexpr float kScale = 1.0f / 32768.0f;
    const size_t count = frames * static_cast<size_t>(channels);
    for (size_t i = 0; i < count; ++i) {
        const auto sample = static_cast<int16_t>(samples[2 * i] | (samples[2 * i + 1] << 8));
        out[i] = static_cast<float>(sample) * kScale;
    }
    if (channels == 1) {
        monoToStereo(out, frames);
    }
}

}  // namespace ingest_detail

namespace {

// The buffer is fed at least this long before the render would otherwise find it dry. A packet
// that overtook a missing one is most often just ahead of it (sent in the other order), and the
// missing one is waited for to that last moment. Once two or more are held, the missing one is
// at least two packets late: on a link that only loses packets it is lost, and it is waited
// for only until the buffer is down to a share of its target. What is left is the reserve
// against this host's own hiccups (the receiving thread held up just when it must conceal and
// play what it holds), and a deeper target buys a deeper reserve; without it every loss drained
// even a safe buffer to its last 2 ms. On a link whose missing packets have lately come after
// all (a heavy-tailed delay, reordering), the missing one is as likely late as lost, and the
// buffer exists to wait for it: there it is waited for to the last moment too. Should the
// missing packet still come after its concealment, it is played after it where it can.
constexpr double kHeldMarginShareOfTarget = 0.25;
constexpr int64_t kLeastFeedMarginNs = 2'000'000;
// The receiving thread keeps more in hand where it has lately fed the buffer late: whatever held
// it up (this host's scheduler, other sessions' work) may hold it up again, and a feed after its
// callback is an underrun. Its worst lateness of the last 30 to 60 s, and 1 ms more, up to 8 ms:
// the margin is time a late packet is no longer waited for, and a thread held up for longer is
// a host no margin saves.
constexpr int64_t kFeedLateAllowanceNs = 1'000'000;
constexpr int64_t kMostFeedMarginNs = 8'000'000;
constexpr int64_t kFeedLateWindowNs = 30'000'000'000;
// The most frames a callback takes for each frame it plays.
constexpr double kFastestRender = 1.01;
// Until the render thread has pulled, a callback of this many frames is assumed.
constexpr uint32_t kAssumedPullFrames = 512;

// A link whose missing packets came late within this long keeps no reserve while it waits for
// one: its missing packets are as likely late as lost.
constexpr int64_t kLateLinkMemoryNs = 10'000'000'000;

// A packet that was missing came after all, late: the link delays packets as well as losing
// them.
void noteLateArrival(Session& session, int64_t arrival) {
    session.lastLateArrivalNs = arrival;
}

bool delaysPackets(const Session& session, int64_t now) {
    return session.lastLateArrivalNs != 0 && now - session.lastLateArrivalNs < kLateLinkMemoryNs;
}

// The worst lateness of the feeds of the current and the last window, as of `now`.
int64_t recentFeedLateness(const Session& session, int64_t now) {
    const int64_t age = now - session.feedLateWindowNs;
    if (age >= 2 * kFeedLateWindowNs) {
        return 0;
    }
    if (age >= kFeedLateWindowNs) {
        return session.feedLateWorstNs;
    }
    return std::max(session.feedLateWorstNs, session.feedLatePreviousNs);
}

void noteFeedLateness(Session& session, int64_t lateNs, int64_t now) {
    const int64_t age = now - session.feedLateWindowNs;
    if (age >= kFeedLateWindowNs) {
        session.feedLatePreviousNs = age >= 2 * kFeedLateWindowNs ? 0 : session.feedLateWorstNs;
        session.feedLateWorstNs = 0;
        session.feedLateWindowNs = now;
    }
    session.feedLateWorstNs = std::max(session.feedLateWorstNs, lateNs);
}

// Whether a gap of `gap` sequence steps to a packet of `frames` frames spans little enough audio
// to be concealed, or waited for.
bool concealable(uint32_t gap, uint32_t frames) {
    return uint64_t{gap} * frames <= kMaxConcealedGapFrames;
}

// Moves the stream position to `sequence`, remembering whether it was played from a packet.
void advance(Session& session, uint32_t sequence, bool fromPacket) {
    const uint32_t step = session.haveLastSeq ? sequence - session.lastSeq : 64;
    session.playedMask = (step >= 64 ? 0 : session.playedMask << step) | (fromPacket ? 1 : 0);
    session.lastSeq = sequence;
    session.haveLastSeq = true;
}

// Plays one packet that came, `missing` packets after the last one played (concealed first for
// Opus), and takes its measurements. False when it cannot be decoded; any concealment stays.
bool play(Session& session, const protocol::AudioHeader& header, std::span<const uint8_t> payload,
          int64_t arrival, uint32_t missing, const Clock& clock) {
    const bool opus = header.codec == static_cast<uint8_t>(protocol::Codec::Opus);
    float block[kIngestBlockFloats];
    size_t floats = 0;
    if (opus) {
        OpusDecoder* decoder = decoderFor(session, header.channels);
        if (decoder == nullptr) {
            return false;
        }
        if (missing >= 1 && concealable(missing + 1, header.frames)) {
            conceal(session, decoder, missing, header.frames, block);
        }
        const int n = opus_decode_float(
            decoder, payload.data(), static_cast<opus_int32>(payload.size()), block, kMaxFrames, 0);
        if (n < 1) {
            return false;
        }
        floats = stereoFloats(block, n, header.channels);
    } else {
        floats = 2 * size_t{header.frames};
        if (missing >= 1 && concealable(missing + 1, header.frames)) {
            // PCM has no concealment: the missing packets keep their place as silence, so the
            // stream's timing and the buffer's depth stay as if they had come.
            std::fill(block, block + floats, 0.0f);
            for (uint32_t i = 0; i < missing; ++i) {
                session.ring.write(block, floats);
            }
        }
        ingest_detail::convertPcm(payload.data(), header.frames, header.channels, block);
    }

    advance(session, header.sequence, true);
    session.lastFrames = static_cast<uint16_t>(floats / 2);
    session.concealedInRow = 0;
    session.stretchedFrames = 0;
    session.isOpus.store(opus, std::memory_order_relaxed);
    session.ring.write(block, floats);
    session.ring.trimBacklog();
    session.jitter->setPacketFrames(static_cast<uint32_t>(floats / 2));

    session.clock.onPacket(header.sequence, header.frames, arrival);
    updateNetworkDelay(session, header.senderTimeNs, arrival);

    const ClockChoice choice = chooseClock(session.ptp, session.clock, clock.nowNs());
    session.jitter->setSenderRatio(choice.senderRatio, choice.senderRatioValid);

    session.packets.fetch_add(1, std::memory_order_relaxed);
    session.lastAudioNs.store(arrival, std::memory_order_relaxed);
    return true;
}

// Plays the held packet that comes next, concealing what is still missing before it.
void playNextHeld(Session& session, const Clock& clock) {
    const PacketStash::Held* held = session.stash.next(session.lastSeq);
    const uint32_t missing = held->header.sequence - session.lastSeq - 1;
    if (!play(session, held->header, held->bytes(), held->arrivalNs, missing, clock)) {
        advance(session, held->header.sequence, false);
    }
    session.stash.release(held);
}

// Plays the held packets that follow on from the stream position without a gap.
void playFollowing(Session& session, const Clock& clock) {
    while (!session.stash.empty() &&
           session.stash.next(session.lastSeq)->header.sequence == session.lastSeq + 1) {
        playNextHeld(session, clock);
    }
}

// The audio in floats from the stream position up to the newest held packet, the missing
// packets counted as if they had come; 0 when nothing is held. `newest` is the stash's newest
// held packet, or null, for a caller that has it already.
uint64_t heldAhead(const Session& session, const PacketStash::Held* newest) {
    if (newest == nullptr) {
        return 0;
    }
    return 2 * uint64_t{newest->header.sequence - session.lastSeq} *
           std::max<uint64_t>(session.lastFrames, 1);
}

uint64_t heldAhead(const Session& session) {
    return heldAhead(session, session.stash.newest(session.lastSeq));
}

// The latest the buffer can be fed, as feedDeadline, but never moved up to `now`: possibly
// past. 0 for never.
int64_t latestFeed(const Session& session, int64_t now, int64_t lastRenderNs) {
    const JitterConsumer& jitter = *session.jitter;
    const uint64_t concealedFrames =
        uint64_t{session.concealedInRow} * std::max<uint64_t>(session.lastFrames, 1);
    // A buffer deep enough to start playing starts at the next callback, on the render thread,
    // which does not wake this one: its deadline counts from that callback, or a packet lost
    // just after the start would find this thread waiting for the network with no deadline.
    // What is held counts toward the start, as the render thread counts it.
    const uint64_t pull = jitter.pullFrames() != 0 ? jitter.pullFrames() : kAssumedPullFrames;
    uint64_t depth = session.ring.depth();
    const uint64_t target = jitter.effectiveTarget();
    const uint64_t held = heldAhead(session);
    const bool starting = !jitter.playing() && target != 0 && depth + held >= target;
    if (starting) {
        depth =
            std::min(depth, JitterConsumer::keptAtStart(target, session.lastFrames, pull, held));
    }
    if (!session.haveLastSeq || !(jitter.playing() || starting) ||
        (session.stash.empty() && concealedFrames >= kMaxConcealedRunFrames)) {
        return 0;
    }
    const uint64_t depthFrames = depth / 2;
    const double periodNs = static_cast<double>(pull) * 1e9 / jitter.sampleRate();
    int64_t deadline = 0;
    if (lastRenderNs != 0 && lastRenderNs <= now &&
        static_cast<double>(now - lastRenderNs) < 2.0 * periodNs) {
        // The render takes `pull` frames at each callback, a little more while it plays fast
        // (the trim and the clocks' ratio, within 1 %), and one frame ahead to interpolate
        // with: the buffer serves that many callbacks whole, and the one after that must find
        // more. Counted as exactly `pull`, a buffer of a whole number of callbacks' frames
        // would be thought to serve one callback more than it does.
        const double perCallback = static_cast<double>(pull) * kFastestRender;
        const auto served =
            std::floor(static_cast<double>(std::max<uint64_t>(depthFrames, 1) - 1) / perCallback);
        deadline = lastRenderNs + static_cast<int64_t>((served + 1.0) * periodNs);
    } else {
        // No callback to go by: assume one may come at any moment.
        const double spare = static_cast<double>(depthFrames) - 2.0 * static_cast<double>(pull);
        deadline = now + static_cast<int64_t>(spare * 1e9 / jitter.sampleRate());
    }
    int64_t margin = std::clamp(recentFeedLateness(session, now) + kFeedLateAllowanceNs,
                                kLeastFeedMarginNs, kMostFeedMarginNs);
    if (session.stash.size() >= 2 && !delaysPackets(session, now)) {
        const double targetMs = jitter.depthMs(static_cast<double>(jitter.effectiveTarget()));
        margin = std::max(margin, static_cast<int64_t>(kHeldMarginShareOfTarget * targetMs * 1e6));
    }
    return deadline - margin;
}

// How much time the packet that came at `arrivalNs` left itself, as its session's jitter
// consumer counts it; nothing while no callback gives the buffer's schedule.
void noteArrivalSlack(Session& session, int64_t arrivalNs, int64_t now, int64_t lastRenderNs) {
    if (lastRenderNs == 0) {
        return;
    }
    const int64_t latest = latestFeed(session, now, lastRenderNs);
    if (latest != 0) {
        session.jitter->reportArrivalSlack(latest - arrivalNs);
    }
}

IngestResult arrive(Session& session, const protocol::AudioHeader& header,
                    std::span<const uint8_t> payload, int64_t arrival, const Clock& clock,
                    int64_t lastRenderNs) {
    if (!session.haveLastSeq) {
        return play(session, header, payload, arrival, 0, clock) ? IngestResult::Written
                                                                 : IngestResult::Rejected;
    }
    // Sequence steps since the stream position; wrap-around counts forward.
    const uint32_t gap = header.sequence - session.lastSeq;
    // It came after its place was concealed, and only concealment has been written since the
    // last packet played: the stream can still go on from it. Played now, after the
    // concealment, its audio is kept and the buffer is deeper by what was concealed from its
    // place on, as a longer wait would have made it (a delay spike costs one concealment, not
    // the packets caught in it). The buffer was still short: the target grows as for a late
    // packet.
    const uint32_t behind = session.lastSeq - header.sequence;
    if (behind < session.concealedInRow &&
        (behind + 1) * session.lastFrames <= kMaxLateMergeFrames) {
        const uint32_t lastSeq = session.lastSeq;
        const uint64_t playedMask = session.playedMask;
        session.playedMask >>= behind + 1;
        session.lastSeq = header.sequence - 1;
        if (!play(session, header, payload, arrival, 0, clock)) {
            session.lastSeq = lastSeq;
            session.playedMask = playedMask;
            return IngestResult::Rejected;
        }
        noteLateArrival(session, arrival);
        session.jitter->reportLatePacket();
        playFollowing(session, clock);
        return IngestResult::Written;
    }
    if (gap == 0 || session.stash.holds(header.sequence)) {
        return IngestResult::Duplicate;
    }
    if (gap >= ~uint32_t{0} - kLateWindow + 1) {
        const uint32_t back = session.lastSeq - header.sequence;
        if (back < 64 && ((session.playedMask >> back) & 1) != 0) {
            return IngestResult::Duplicate;
        }
        // Its place was concealed before it came: the buffer was too short to wait for it.
        noteLateArrival(session, arrival);
        session.jitter->reportLatePacket();
        return IngestResult::Late;
    }
    // Ahead of the stream position, it overtook the packets between. They are waited for,
    // this one held, until feedOnTime gives them up at the buffer's deadlines: while the
    // buffer plays, and while it fills for a render that pulls, from when what it holds would
    // start it. When the stash is full, this one is too far ahead to wait with, or nothing
    // renders to wait for, the held packets before it are played, the oldest missing packet
    // given up first: the later gaps keep what wait they can.
    const bool waits = session.jitter->playing() || session.jitter->pullFrames() != 0;
    for (;;) {
        const uint32_t ahead = header.sequence - session.lastSeq;
        if (waits && ahead >= 2 && concealable(ahead, header.frames) &&
            session.stash.hold(header, payload, arrival)) {
            return IngestResult::Held;
        }
        if (ahead < 2 || session.stash.empty() ||
            session.stash.next(session.lastSeq)->header.sequence - session.lastSeq > ahead) {
            break;
        }
        playNextHeld(session, clock);
        playFollowing(session, clock);
    }
    // The packets between are concealed unless it is far ahead: a long loss or a phone that
    // restarted its numbering.
    const uint32_t ahead = header.sequence - session.lastSeq;
    if (ahead == 1) {
        if (!session.stash.empty()) {
            // The packet the held ones overtook: late, but in time.
            noteLateArrival(session, arrival);
        }
        noteArrivalSlack(session, arrival, clock.nowNs(), lastRenderNs);
    }
    if (!play(session, header, payload, arrival, ahead - 1, clock)) {
        return IngestResult::Rejected;
    }
    playFollowing(session, clock);
    return IngestResult::Written;
}

// `frames` of concealment (silence for PCM) written into the ring.
void concealFrames(Session& session, int frames) {
    float block[kIngestBlockFloats];
    size_t floats = 2 * static_cast<size_t>(frames);
    if (session.isOpus.load(std::memory_order_relaxed) && session.decoder != nullptr) {
        const int n = opus_decode_float(session.decoder, nullptr, 0, block, frames, 0);
        floats = n < 1 ? 0 : stereoFloats(block, n, session.decoderChannels);
    } else {
        std::fill(block, block + floats, 0.0f);
    }
    session.ring.write(block, floats);
}

// Whether the buffer waits a packet longer for a missing packet that others overtook, that
// packet's length of concealment written with the stream position kept, rather than give it up
// now: while its fill falls short of the target by half a packet or more, for up to
// kMaxLateMergeFrames. The buffer has to grow to its target anyway, which the trim does only
// slowly; grown here, where audio is being concealed already, the missing packet is kept if it
// comes in time.
bool waitsLonger(const Session& session, int64_t now) {
    const PacketStash::Held* newest = session.stash.newest(session.lastSeq);
    const int64_t packet = std::max<int64_t>(session.lastFrames, 1);
    if (newest == nullptr || session.stretchedFrames + packet > kMaxLateMergeFrames) {
        return false;
    }
    // The fill as it would be had the missing packets come: the ring and the places up to the
    // newest held packet, less what that packet's arrival put above the fill's average (half a
    // packet) and has not been played since.
    const int64_t sinceNewest =
        std::clamp<int64_t>((now - newest->arrivalNs) * kStreamRate / 1'000'000'000, 0, packet);
    const auto fill =
        static_cast<int64_t>((session.ring.depth() + heldAhead(session, newest)) / 2) - packet / 2 +
        sinceNewest;
    // And the fill as the trim sees it, averaged: a fill on its target dips as packets come
    // unevenly, and a wait at every dip would hold it above the target.
    const auto averaged = static_cast<int64_t>(session.jitter->averageDepth() / 2.0);
    const auto target = static_cast<int64_t>(session.jitter->effectiveTarget() / 2);
    return 2 * (target - std::max(fill, averaged)) >= packet;
}

// Plays what is held, or conceals the packet that did not come.
void feedNow(Session& session, const Clock& clock) {
    if (!session.stash.empty()) {
        if (waitsLonger(session, clock.nowNs())) {
            const int frames = std::max<int>(session.lastFrames, 1);
            concealFrames(session, frames);
            session.stretchedFrames += static_cast<uint32_t>(frames);
            return;
        }
        playNextHeld(session, clock);
        playFollowing(session, clock);
        return;
    }
    // The next packet has not come: conceal it now rather than let the buffer run dry.
    concealFrames(session, std::max<int>(session.lastFrames, 1));
    advance(session, session.lastSeq + 1, false);
    ++session.concealedInRow;
}

// What is held is told to the render thread, which counts it toward the buffer's start: cleared
// before the ring grows, set again after (see JitterConsumer::setHeldAhead).
void clearHeld(Session& session) {
    if (session.jitter->heldAhead() != 0) {
        session.jitter->setHeldAhead(0);
    }
}

void publishHeld(Session& session) {
    const uint64_t held = heldAhead(session);
    if (held != session.jitter->heldAhead()) {
        session.jitter->setHeldAhead(held);
    }
}

}  // namespace

IngestResult ingestAudio(Session& session, const protocol::AudioHeader& header,
                         std::span<const uint8_t> payload, int64_t arrivalNs, const Clock& clock,
                         int64_t lastRenderNs) {
    if (!headerValid(header, payload.size())) {
        return IngestResult::Rejected;
    }
    clearHeld(session);
    const IngestResult result = arrive(session, header, payload, arrivalNs, clock, lastRenderNs);
    publishHeld(session);
    return result;
}

IngestResult ingestAudio(Session& session, const protocol::AudioHeader& header,
                         std::span<const uint8_t> payload, const Clock& clock) {
    return ingestAudio(session, header, payload, clock.nowNs(), clock);
}

int64_t feedDeadline(const Session& session, int64_t now, int64_t lastRenderNs) {
    const int64_t latest = latestFeed(session, now, lastRenderNs);
    return latest == 0 ? 0 : std::max(latest, now);
}

void feedOnTime(Session& session, const Clock& clock, int64_t lastRenderNs) {
    const int64_t now = clock.nowNs();
    // The buffer ran dry while this thread was not there to feed it: it was held up past its
    // deadline by so much.
    const uint32_t underruns = session.jitter->underruns();
    if (underruns != session.underrunsSeen) {
        session.underrunsSeen = underruns;
        if (session.plannedFeedNs != 0 && now > session.plannedFeedNs) {
            noteFeedLateness(session, now - session.plannedFeedNs, now);
        }
    }
    const int64_t latest = latestFeed(session, now, lastRenderNs);
    session.plannedFeedNs = latest;
    if (latest == 0 || now < latest) {
        return;
    }
    noteFeedLateness(session, now - latest, now);
    clearHeld(session);
    feedNow(session, clock);
    publishHeld(session);
    session.plannedFeedNs = latestFeed(session, now, lastRenderNs);
}

}  // namespace vocari
