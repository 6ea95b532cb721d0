#include "ingest.h"

#include <opus.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <utility>
#include <vector>

#include "allocation_counter.h"
#include "manual_clock.h"
#include "session_table.h"
#include "simulated_playout.h"

namespace vocari {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMs = 1'000'000;
constexpr uint8_t kPcm = 0;
constexpr uint8_t kOpus = 2;

protocol::AudioHeader header(uint32_t sequence, uint16_t frames, uint8_t channels, uint8_t codec,
                             int64_t senderTimeNs = 0) {
    return {sequence, frames, channels, codec, senderTimeNs};
}

std::vector<uint8_t> pcm(const std::vector<int16_t>& samples) {
    std::vector<uint8_t> bytes;
    for (int16_t s : samples) {
        bytes.push_back(static_cast<uint8_t>(s & 0xFF));
        bytes.push_back(static_cast<uint8_t>((s >> 8) & 0xFF));
    }
    return bytes;
}

// Opus packets of a 440 Hz tone, as a phone encodes them.
class OpusPhone {
  public:
    OpusPhone(int channels, int frames) : channels_(channels), frames_(frames) {
        int error = 0;
        encoder_ = opus_encoder_create(48000, channels, OPUS_APPLICATION_AUDIO, &error);
    }
    ~OpusPhone() { opus_encoder_destroy(encoder_); }
    OpusPhone(const OpusPhone&) = delete;
    OpusPhone& operator=(const OpusPhone&) = delete;

    std::vector<uint8_t> next() {
        std::vector<float> pcm(static_cast<size_t>(frames_ * channels_));
        for (int i = 0; i < frames_; ++i, ++sample_) {
            const auto v =
                static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 *
                                                  static_cast<double>(sample_) / 48000.0));
            for (int c = 0; c < channels_; ++c) {
                pcm[static_cast<size_t>(i * channels_ + c)] = c == 0 ? v : -v;
            }
        }
        std::vector<uint8_t> packet(4000);
        const int n = opus_encode_float(encoder_, pcm.data(), frames_, packet.data(), 4000);
        packet.resize(static_cast<size_t>(std::max(n, 0)));
        return packet;
    }

  private:
    OpusEncoder* encoder_ = nullptr;
    int channels_;
    int frames_;
    long sample_ = 0;
};

class Ingest : public ::testing::Test {
  protected:
    test::ManualClock clock{100 * kSecond};
    SessionTable table{48000.0, 45.0};
    Session& session = *table.claim(0, 8, 0, clock.nowNs());

    IngestResult ingest(const protocol::AudioHeader& h, const std::vector<uint8_t>& payload) {
        clock.advance(10 * kMs);
        return ingestAudio(session, h, payload, clock);
    }
    // The ring's contents, oldest first.
    std::vector<float> drain() {
        std::vector<float> floats;
        double frame[2];
        while (session.ring.takeFrame(frame)) {
            floats.push_back(static_cast<float>(frame[0]));
            floats.push_back(static_cast<float>(frame[1]));
        }
        return floats;
    }
};

TEST_F(Ingest, PcmIsScaledMonoIsSpreadAndTheLengthMustBeExact) {
    std::vector<int16_t> mono(480, 1000);
    mono[0] = static_cast<int16_t>(0x8000);
    mono[1] = 0x7FFF;
    ASSERT_EQ(ingest(header(1, 480, 1, kPcm), pcm(mono)), IngestResult::Written);
    const auto floats = drain();
    ASSERT_EQ(floats.size(), 960u);
    EXPECT_EQ(floats[0], -1.0f);
    EXPECT_EQ(floats[1], -1.0f);
    EXPECT_EQ(floats[2], 32767.0f / 32768.0f);
    EXPECT_EQ(floats[3], 32767.0f / 32768.0f);
    EXPECT_EQ(floats[958], 1000.0f / 32768.0f);

    ASSERT_EQ(ingest(header(2, 2, 2, kPcm), pcm({100, -200, 300, -400})), IngestResult::Written);
    EXPECT_EQ(drain(), (std::vector<float>{100 / 32768.0f, -200 / 32768.0f, 300 / 32768.0f,
                                           -400 / 32768.0f}));
    EXPECT_EQ(session.packets.load(), 2u);
    const int64_t alive = session.lastAudioNs.load();
    EXPECT_EQ(alive, clock.nowNs());

    // Everything below leaves the session as it was.
    auto stereo = pcm(std::vector<int16_t>(960, 1));
    stereo.pop_back();  // 1919 bytes for 480 stereo frames
    EXPECT_EQ(ingest(header(3, 480, 2, kPcm), stereo), IngestResult::Rejected);
    EXPECT_EQ(ingest(header(3, 0, 1, kPcm), {}), IngestResult::Rejected);
    EXPECT_EQ(ingest(header(3, 1025, 1, kPcm), pcm(std::vector<int16_t>(1025))),
              IngestResult::Rejected);
    EXPECT_EQ(ingest(header(3, 1, 3, kPcm), pcm({1, 2, 3})), IngestResult::Rejected);
    EXPECT_EQ(ingest(header(3, 1, 1, 1), pcm({1})), IngestResult::Rejected);
    EXPECT_EQ(ingest(header(3, 480, 1, kOpus), {}), IngestResult::Rejected);
    EXPECT_EQ(ingest(header(3, 480, 1, kOpus), std::vector<uint8_t>(4001, 1)),
              IngestResult::Rejected);
    EXPECT_EQ(session.packets.load(), 2u);
    EXPECT_EQ(session.lastAudioNs.load(), alive);
    EXPECT_EQ(session.lastSeq, 2u);
    EXPECT_EQ(session.ring.depth(), 0u);
}

// PCM cannot be concealed, but the packets that did not come keep their place as silence: the
// stream stays on time and the buffer as deep as if they had come. Skipped, each lost 10 ms
// would have drained the buffer by 10 ms.
TEST_F(Ingest, PcmPacketsThatDidNotComeKeepTheirPlaceAsSilence) {
    const auto tone = pcm(std::vector<int16_t>(480, 1000));
    ASSERT_EQ(ingest(header(1, 480, 1, kPcm), tone), IngestResult::Written);
    ASSERT_EQ(ingest(header(4, 480, 1, kPcm), tone), IngestResult::Written);
    const auto floats = drain();
    ASSERT_EQ(floats.size(), 4u * 960);
    const auto count = [&](size_t from, size_t to, float value) {
        return std::count(floats.begin() + static_cast<long>(from),
                          floats.begin() + static_cast<long>(to), value);
    };
    EXPECT_EQ(count(0, 960, 1000 / 32768.0f), 960);
    EXPECT_EQ(count(960, 3 * 960, 0.0f), 2 * 960);
    EXPECT_EQ(count(3 * 960, 4 * 960, 1000 / 32768.0f), 960);
    EXPECT_EQ(session.packets.load(), 2u);
}

// A callback takes a little more than its frames while the trim plays fast, and a frame ahead
// to interpolate with: a buffer of exactly two callbacks' frames serves one whole, and the
// second must find more.
TEST_F(Ingest, ABufferOfWholeCallbacksIsFedBeforeItsLastOne) {
    const auto tone = pcm(std::vector<int16_t>(960, 1000));
    for (uint32_t seq = 0; seq < 3; ++seq) {
        ASSERT_EQ(ingest(header(seq, 960, 1, kPcm), tone), IngestResult::Written);
    }
    std::vector<float> out(2 * 512);
    session.jitter->pull(out.data(), 512);
    ASSERT_TRUE(session.jitter->playing());
    session.ring.discardAll();
    const std::vector<float> twoCallbacks(2 * 1024, 0.0f);
    session.ring.write(twoCallbacks.data(), twoCallbacks.size());
    const int64_t rendered = clock.nowNs();
    const double periodMs = 512 / 48.0;
    EXPECT_NEAR(static_cast<double>(feedDeadline(session, rendered, rendered) - rendered) / kMs,
                2 * periodMs - 2, 0.01);
}

// Concealed packets show as extra audio in the ring: one 20 ms packet is 1920 floats.
TEST_F(Ingest, OpusConcealsShortGapsForwardAndIgnoresDuplicatesAndLatePackets) {
    OpusPhone phone(1, 960);
    struct Step {
        uint32_t sequence;
        IngestResult result;
        uint64_t packetsInRing;  // decoded plus concealed since the previous step
    };
    const Step steps[] = {
        {10, IngestResult::Written, 1},          // first packet
        {11, IngestResult::Written, 1},          // the normal gap of 1
        {14, IngestResult::Written, 3},          // two missing: concealed before 14
        {14, IngestResult::Duplicate, 0},        // written once only
        {12, IngestResult::Late, 0},             // behind 14: dropped, lastSeq stays
        {15, IngestResult::Written, 1},          // so nothing is concealed here
        {25, IngestResult::Written, 1},          // a gap of 10 is too long to conceal
        {0xFFFFFFD8, IngestResult::Written, 1},  // 65 behind: the phone restarted its numbering
        {0xFFFFFFFF, IngestResult::Written, 1},
        {1, IngestResult::Written, 2},  // across the wrap: a gap of 2
    };
    for (const Step& step : steps) {
        const uint64_t before = session.ring.writeIndex();
        const uint64_t packetsBefore = session.packets.load();
        EXPECT_EQ(ingest(header(step.sequence, 960, 1, kOpus), phone.next()), step.result)
            << step.sequence;
        EXPECT_EQ(session.ring.writeIndex() - before, step.packetsInRing * 1920) << step.sequence;
        EXPECT_EQ(session.packets.load() - packetsBefore,
                  step.result == IngestResult::Written ? 1u : 0u);
        drain();
    }
    EXPECT_EQ(session.lastSeq, 1u);
    EXPECT_TRUE(session.isOpus.load());
}

// While audio plays, a packet that overtook a missing one waits for it, so the network's
// reordering costs nothing; when the buffer can wait no longer the missing packet is concealed,
// and the same happens to a packet that never comes. Late arrivals then grow the target.
TEST_F(Ingest, PacketsAreDecodedInOrderWhileTheBufferCanWaitAndConcealedWhenItCannot) {
    OpusPhone phone(1, 960);
    std::vector<std::vector<uint8_t>> packets;
    for (int i = 0; i < 16; ++i) {
        packets.push_back(phone.next());
    }
    int error = 0;
    OpusDecoder* reference = opus_decoder_create(48000, 1, &error);
    std::vector<float> expected;
    const auto decodeInOrder = [&](int from, int to) {
        std::vector<float> mono(960);
        for (int i = from; i <= to; ++i) {
            const auto& p = packets[static_cast<size_t>(i)];
            ASSERT_EQ(opus_decode_float(reference, p.data(), static_cast<opus_int32>(p.size()),
                                        mono.data(), 960, 0),
                      960);
            for (float v : mono) {
                expected.insert(expected.end(), {v, v});
            }
        }
    };
    for (uint32_t seq = 0; seq < 3; ++seq) {
        ASSERT_EQ(ingest(header(seq, 960, 1, kOpus), packets[seq]), IngestResult::Written);
    }
    std::vector<float> out(2 * 256);
    session.jitter->pull(out.data(), 256);
    ASSERT_TRUE(session.jitter->playing());
    drain();
    decodeInOrder(0, 2);

    EXPECT_EQ(ingest(header(4, 960, 1, kOpus), packets[4]), IngestResult::Held);
    EXPECT_EQ(ingest(header(4, 960, 1, kOpus), packets[4]), IngestResult::Duplicate);
    EXPECT_EQ(ingest(header(3, 960, 1, kOpus), packets[3]), IngestResult::Written);
    decodeInOrder(3, 4);
    const auto inOrder = drain();
    ASSERT_EQ(inOrder.size(), 2u * 1920);
    EXPECT_TRUE(std::equal(inOrder.begin(), inOrder.end(), expected.end() - 3840));
    EXPECT_EQ(ingest(header(3, 960, 1, kOpus), packets[3]), IngestResult::Duplicate);

    // Ten seconds on, 3's lateness is forgotten: the link looks like one that only loses
    // packets. 6 overtakes 5, which does not come before the buffer would run dry: 5 is
    // concealed and 6 played.
    clock.advanceSeconds(10.0);
    const uint64_t target = session.jitter->target();
    const std::vector<float> buffered(4800, 0.0f);  // 50 ms still to play
    session.ring.write(buffered.data(), buffered.size());
    EXPECT_EQ(ingest(header(6, 960, 1, kOpus), packets[6]), IngestResult::Held);
    // A callback of 256 frames just ran: the 2400 frames serve nine more callbacks whole, so
    // the tenth after this one must find more, less a 2 ms margin.
    const auto deadlineMs = [&](int64_t rendered) {
        return static_cast<double>(feedDeadline(session, clock.nowNs(), rendered) - clock.nowNs()) /
               kMs;
    };
    const int64_t rendered = clock.nowNs();
    EXPECT_NEAR(deadlineMs(rendered), 10 * 256 / 48.0 - 2, 0.01);
    feedOnTime(session, clock, rendered);
    EXPECT_EQ(session.ring.depth(), 4800u);  // not yet
    // The render played all but 128 frames, 47 ms later: the next callback is short. The buffer
    // was at its target: nothing is left to wait with.
    clock.advance(47 * kMs);
    session.ring.dropOldest(256);
    feedOnTime(session, clock, clock.nowNs() - 4 * kMs);
    EXPECT_EQ(session.ring.depth(), 256u + 2 * 1920);  // 5 concealed, 6 decoded
    EXPECT_EQ(session.lastSeq, 6u);
    EXPECT_EQ(ingest(header(5, 960, 1, kOpus), packets[5]), IngestResult::Late);
    session.jitter->pull(out.data(), 256);
    EXPECT_EQ(session.jitter->target(), target + 2400);  // one step up, as for an underrun

    // Nothing comes for a while: a packet is concealed whenever the buffer is about to run dry.
    const uint64_t counted = session.packets.load();
    const uint64_t written = session.ring.writeIndex();
    for (int i = 0; i < 8; ++i) {
        session.ring.discardAll();
        feedOnTime(session, clock, clock.nowNs() - 4 * kMs);
    }
    EXPECT_EQ(session.ring.writeIndex() - written, 8u * 1920);
    EXPECT_EQ(session.lastSeq, 14u);
    EXPECT_NE(feedDeadline(session, clock.nowNs(), clock.nowNs()), 0);
    EXPECT_EQ(session.packets.load(), counted);  // concealment is not audio from the phone

    // 13 and 14 come at last, nothing having been played since 6: the stream goes on from them,
    // after the concealment, instead of losing them (7 to 12 stay concealed). 14 is one behind
    // the stream position too, but its place is now 13's successor.
    EXPECT_EQ(ingest(header(13, 960, 1, kOpus), packets[13]), IngestResult::Written);
    EXPECT_EQ(session.lastSeq, 13u);
    EXPECT_EQ(ingest(header(13, 960, 1, kOpus), packets[13]), IngestResult::Duplicate);
    EXPECT_EQ(ingest(header(14, 960, 1, kOpus), packets[14]), IngestResult::Written);
    EXPECT_EQ(ingest(header(12, 960, 1, kOpus), packets[12]), IngestResult::Late);
    EXPECT_EQ(session.ring.writeIndex() - written, 10u * 1920);
    EXPECT_EQ(session.packets.load(), counted + 2);
    EXPECT_NE(feedDeadline(session, clock.nowNs(), clock.nowNs()), 0);

    // A late packet is played after its concealment only while that adds at most 60 ms: with 15
    // to 18 concealed, 15 would add 80 ms.
    for (int i = 0; i < 4; ++i) {
        session.ring.discardAll();
        feedOnTime(session, clock, clock.nowNs() - 4 * kMs);
    }
    EXPECT_EQ(session.lastSeq, 18u);
    EXPECT_EQ(ingest(header(15, 960, 1, kOpus), packets[15]), IngestResult::Late);
    EXPECT_EQ(session.lastSeq, 18u);

    // Once two packets are held, on a link none of whose missing packets has come late for
    // ten seconds, the missing one is most likely lost: it is waited for only until a quarter of
    // the target (45 ms, 25 up for the late packet: 70 ms) is left, the reserve for playing what
    // is held.
    clock.advanceSeconds(10.0);
    session.ring.discardAll();
    session.ring.write(buffered.data(), buffered.size());
    EXPECT_EQ(ingest(header(20, 960, 1, kOpus), packets[0]), IngestResult::Held);
    EXPECT_NEAR(deadlineMs(clock.nowNs()), 10 * 256 / 48.0 - 2, 0.01);
    EXPECT_EQ(ingest(header(21, 960, 1, kOpus), packets[1]), IngestResult::Held);
    EXPECT_NEAR(deadlineMs(clock.nowNs()), 10 * 256 / 48.0 - 70.0 / 4, 0.01);
    EXPECT_EQ(ingest(header(19, 960, 1, kOpus), packets[2]), IngestResult::Written);
    EXPECT_EQ(session.lastSeq, 21u);

    // 19 came after all, behind two that overtook it: on this link a missing packet is as
    // likely late as lost, and the next one is waited for to the last 2 ms however many are
    // held.
    session.ring.discardAll();
    session.ring.write(buffered.data(), buffered.size());
    EXPECT_EQ(ingest(header(23, 960, 1, kOpus), packets[4]), IngestResult::Held);
    EXPECT_EQ(ingest(header(24, 960, 1, kOpus), packets[5]), IngestResult::Held);
    EXPECT_NEAR(deadlineMs(clock.nowNs()), 10 * 256 / 48.0 - 2, 0.01);
    opus_decoder_destroy(reference);
}

TEST_F(Ingest, OpusDecoderFollowsTheChannelCountAndRefusesLongFrames) {
    OpusPhone mono(1, 960);
    ASSERT_EQ(ingest(header(1, 960, 1, kOpus), mono.next()), IngestResult::Written);
    EXPECT_EQ(session.decoderChannels, 1);
    drain();

    OpusPhone stereo(2, 960);
    for (uint32_t seq = 2; seq < 6; ++seq) {
        ASSERT_EQ(ingest(header(seq, 960, 2, kOpus), stereo.next()), IngestResult::Written);
    }
    EXPECT_EQ(session.decoderChannels, 2);
    const auto floats = drain();
    ASSERT_EQ(floats.size(), 4u * 1920);
    // The phone sends L and -R: a stereo decoder keeps them apart.
    double correlation = 0.0;
    for (size_t i = 1920; i < floats.size(); i += 2) {
        correlation += floats[i] * floats[i + 1];
    }
    EXPECT_LT(correlation, -10.0);

    OpusPhone longFrames(1, 1920);  // 40 ms: more than one packet may carry
    const uint64_t packets = session.packets.load();
    EXPECT_EQ(ingest(header(6, 1024, 1, kOpus), longFrames.next()), IngestResult::Rejected);
    EXPECT_EQ(session.packets.load(), packets);
    EXPECT_EQ(session.lastSeq, 5u);
}

TEST_F(Ingest, NetworkDelayNeedsAFreshTimeSyncAndIsSmoothed) {
    constexpr int64_t kOffset = 3'000'000 * kSecond;  // phone clock minus ours
    OpusPhone phone(1, 960);
    auto sendAt = [&](uint32_t seq, int64_t delay) {
        const int64_t arrival = clock.nowNs() + 10 * kMs;  // ingest advances the clock so far
        return ingest(header(seq, 960, 1, kOpus, arrival - delay + kOffset), phone.next());
    };
    sendAt(1, 12 * kMs);
    EXPECT_FALSE(session.netDelayValid.load());

    for (int i = 0; i <= 40; ++i) {
        const int64_t t4 = clock.nowNs() - (40 - i) * kSecond;
        const int64_t t1 = t4 - kMs;
        session.ptp.addSample(t1, t1 + kMs / 2 + kOffset, t1 + kMs / 2 + kOffset, t4);
    }
    ASSERT_TRUE(session.ptp.valid());
    sendAt(2, 12'300'000);
    ASSERT_TRUE(session.netDelayValid.load());
    EXPECT_NEAR(session.netDelayMs.load(), 12.3, 1e-6);
    sendAt(3, 22'300'000);
    EXPECT_NEAR(session.netDelayMs.load(), 12.4, 1e-6);

    sendAt(4, -kMs);  // a phone clock ahead of the estimate: not believed, the value stays
    EXPECT_FALSE(session.netDelayValid.load());
    EXPECT_NEAR(session.netDelayMs.load(), 12.4, 1e-6);
    sendAt(5, 40 * kMs);  // the next good one starts afresh
    EXPECT_NEAR(session.netDelayMs.load(), 40.0, 1e-6);

    clock.advance(5 * kSecond);  // the last exchange is now too old
    sendAt(6, 12 * kMs);
    EXPECT_FALSE(session.netDelayValid.load());
}

TEST_F(Ingest, MessagesAllocateNothingOnceTheDecoderExists) {
    OpusPhone phone(2, 480);
    std::vector<std::vector<uint8_t>> packets;
    for (int i = 0; i < 200; ++i) {
        packets.push_back(phone.next());
    }
    const auto samples = pcm(std::vector<int16_t>(2048, 7));
    ASSERT_EQ(ingest(header(0, 480, 2, kOpus), packets[0]), IngestResult::Written);
    const long before = test::allocationsOnThisThread();
    for (uint32_t i = 1; i < 200; ++i) {
        const uint32_t seq = i + (i % 7 == 0 ? 3 : 0);  // some gaps, so concealment runs too
        ingest(header(seq, 480, 2, kOpus), packets[i]);
        ingest(header(seq + 1000, 1024, 1, kPcm), samples);
        ingest(header(seq + 2000, 480, 2, kOpus), packets[i]);
        session.ring.discardAll();
    }
    EXPECT_EQ(test::allocationsOnThisThread(), before);
}

// A phone on the "low" preset sending PCM packets (20 ms unless said) that take 5 ms on the way,
// played by 512-frame callbacks on one simulated timeline, with the receiving thread feeding the
// buffer at its deadlines as the daemon does.
struct LowPresetLink {
    test::ManualClock clock{100 * kSecond};
    SessionTable table{48000.0, 45.0};
    Session& session = *table.claim(0, 8, 0, clock.nowNs());
    const uint16_t frames;  // per packet
    const std::vector<uint8_t> samples = pcm(std::vector<int16_t>(frames, 1000));
    const int64_t start = clock.nowNs();

    explicit LowPresetLink(uint16_t packetFrames = 960) : frames(packetFrames) {
        session.jitter->requestPreset(static_cast<uint32_t>(protocol::BufferPreset::Low), 40);
    }
    // When the packet sent `sent` packets after the start arrives.
    int64_t arrival(uint32_t sent) const {
        return start + sent * int64_t{frames} * kSecond / 48000 + 5 * kMs;
    }
    // Packets 0 to count - 1, but those `lost` says, each on time.
    template <typename Lost>
    test::Arrivals packets(uint32_t count, Lost lost) const {
        test::Arrivals arrivals;
        for (uint32_t seq = 0; seq < count; ++seq) {
            if (!lost(seq)) {
                arrivals.emplace_back(arrival(seq), seq);
            }
        }
        return arrivals;
    }
    void play(const test::Arrivals& arrivals, test::PlayoutEvents events,
              int64_t firstRenderNs = 3 * kMs) {
        events.arrive = [&](uint32_t sequence, int64_t arrivalNs, int64_t lastRenderNs) {
            ingestAudio(session, header(sequence, frames, 1, kPcm), samples, arrivalNs, clock,
                        lastRenderNs);
        };
        test::playSimulatedTimeline(session, clock, arrivals, start + firstRenderNs, 512, 48000.0,
                                    events);
    }
    // Packets concealed so far.
    uint64_t concealed() const {
        return session.ring.writeIndex() / (2 * frames) - session.packets.load();
    }
    double targetMs() const {
        return session.jitter->depthMs(static_cast<double>(session.jitter->target()));
    }
};

// Ten simulated minutes of the link above, `reorderPercent` of whose packets are overtaken by
// the next one. Returns the packets concealed although they came (too late) from the second
// minute on, and the final target in ms.
struct ReorderedRun {
    uint64_t concealedAfterLearning = 0;
    double finalTargetMs = 0.0;
};

ReorderedRun playReorderedLink(double reorderPercent) {
    LowPresetLink link;
    std::mt19937_64 random(7);
    std::bernoulli_distribution reordered(reorderPercent / 100.0);
    // An overtaken packet arrives just after its successor.
    test::Arrivals arrivals;
    for (uint32_t sequence = 0; sequence < 600 * 50; ++sequence) {
        arrivals.emplace_back(link.arrival(sequence), sequence);
        const size_t n = arrivals.size();
        if (n >= 3 && arrivals[n - 2].second == sequence - 1 &&
            arrivals[n - 3].second == sequence - 2 && reordered(random)) {
            arrivals[n - 2].first = arrivals[n - 1].first + 100'000;
            std::swap(arrivals[n - 2], arrivals[n - 1]);
        }
    }
    uint64_t concealedAtLearning = 0;
    test::PlayoutEvents events;
    events.afterStep = [&] {
        if (concealedAtLearning == 0 && link.clock.nowNs() >= link.start + 60 * kSecond) {
            concealedAtLearning = link.concealed() + 1;
        }
    };
    link.play(arrivals, events);
    return {link.concealed() + 1 - concealedAtLearning, link.targetMs()};
}

// A target that steps down while packets come close to too late finds the edge by losing them:
// on a link that reorders, it would step down into the reordered packets' lateness about once a
// minute. It steps down only after an interval whose packets all had the step to spare, so once
// it has learnt the link it holds; on a clean link it still comes down to what carries the
// stream (a packet and a callback, 31 ms).
TEST(IngestSimulation, ATargetThatLearntAReorderingLinkKeepsItsPacketsInTime) {
    const ReorderedRun reordering = playReorderedLink(2.0);
    EXPECT_EQ(reordering.concealedAfterLearning, 0u);
    // A reordered packet comes a packet (20 ms) late: held, the target stays about that far above
    // the least that carries the stream.
    EXPECT_GT(reordering.finalTargetMs, 40.0);
    EXPECT_LT(reordering.finalTargetMs, 52.0);
    const ReorderedRun clean = playReorderedLink(0.0);
    EXPECT_EQ(clean.concealedAfterLearning, 0u);
    EXPECT_NEAR(clean.finalTargetMs, 30.67, 0.1);
}

// A Wi-Fi outage of up to half a second is concealed packet by packet at the buffer's feeding
// deadlines: the buffer never runs dry and the stream keeps its place and its latency (a deeper
// target would do nothing against a loss). A phone silent for longer is concealed for 500 ms,
// then the buffer runs dry.
TEST(IngestSimulation, OutagesOfUpToHalfASecondAreConcealedWithoutRunningDry) {
    LowPresetLink link;
    // 12 lost at 10 s (240 ms), 24 at 20 s (480 ms), and nothing sent for 2 s from 30 s.
    const auto arrivals = link.packets(40 * 50, [](uint32_t seq) {
        return (seq >= 500 && seq < 512) || (seq >= 1000 && seq < 1024) ||
               (seq >= 1500 && seq < 1600);
    });
    uint32_t underrunsBeforeStop = 0;
    double targetBeforeStopMs = 0.0;
    test::PlayoutEvents events;
    events.afterStep = [&] {
        if (link.clock.nowNs() < link.start + 30 * kSecond) {
            underrunsBeforeStop = link.session.jitter->underruns();
            targetBeforeStopMs = link.targetMs();
        }
    };
    link.play(arrivals, events);

    EXPECT_EQ(underrunsBeforeStop, 0u);
    EXPECT_NEAR(targetBeforeStopMs, 30.67, 0.1);  // a packet and a callback: the least it takes
    EXPECT_EQ(link.session.jitter->underruns(), 1u);
    // Every lost packet of the two outages, and 500 ms of the stop.
    EXPECT_EQ(link.concealed(), 12u + 24u + 25u);
}

// A receiving thread held up past its feeding deadlines (this host's scheduler) lets the
// buffer run dry. Where it has lately been late, it keeps that much more in hand: on a link
// losing a fifth of its packets, with the thread 4 ms late for a second every ten, the first
// hold-up may cost an underrun; the ones after it do not.
TEST(IngestSimulation, AReceivingThreadLatelyHeldUpFeedsTheBufferEarlier) {
    const auto underrunsWithHoldUps = [](bool heldUp) {
        LowPresetLink link;
        std::mt19937_64 random(11);
        std::bernoulli_distribution lost(0.2);
        const auto arrivals =
            link.packets(120 * 50, [&](uint32_t seq) { return seq >= 50 && lost(random); });
        test::PlayoutEvents events;
        events.feedDelay = [&]() -> int64_t {
            const int64_t second = (link.clock.nowNs() - link.start) / kSecond;
            return heldUp && second % 10 == 5 ? 4 * kMs : 0;
        };
        link.play(arrivals, events);
        return link.session.jitter->underruns();
    };
    EXPECT_EQ(underrunsWithHoldUps(false), 0u);
    EXPECT_LE(underrunsWithHoldUps(true), 1u);
}

// Small packets are overtaken by many during a delay spike. A phone sending 5 ms packets into a
// fixed 150 ms buffer, two packets seven apart each 100 ms late, the rest on time: both are
// waited for and played, and the stream keeps its place, where the buffer could wait for
// eight packets only (40 ms), gave both up and skipped the second's place without concealing
// it, which took 5 ms out of the buffer every time.
TEST(IngestSimulation, SmallPacketsAreWaitedForThroughADelaySpike) {
    LowPresetLink link{240};
    link.session.jitter->requestPreset(static_cast<uint32_t>(protocol::BufferPreset::Fixed), 150);
    auto arrivals = link.packets(20 * 200, [](uint32_t) { return false; });
    for (auto& [at, seq] : arrivals) {
        at += seq % 1000 == 500 || seq % 1000 == 507 ? 100 * kMs : 0;
    }
    std::sort(arrivals.begin(), arrivals.end());
    link.play(arrivals, {});

    EXPECT_EQ(link.session.packets.load(), arrivals.size());
    EXPECT_EQ(link.concealed(), 0u);
    EXPECT_EQ(link.session.ring.writeIndex(), 2u * 240 * arrivals.size());
    EXPECT_EQ(link.session.jitter->underruns(), 0u);
}

// Playback starts on the render thread, which does not wake the receiving thread: with one phone
// that thread waits for the next packet. A packet lost just after the start is still concealed
// before the buffer runs dry, wherever the callbacks fall against the packets.
TEST(IngestSimulation, APacketLostJustAfterPlaybackStartsIsConcealedInTime) {
    for (int64_t phaseMs = 0; phaseMs < 21; ++phaseMs) {
        LowPresetLink link;
        test::Arrivals arrivals;
        for (uint32_t seq = 0; seq < 100; ++seq) {
            if (seq != 2) {
                arrivals.emplace_back(link.arrival(seq + 1), seq);  // sent once captured
            }
        }
        test::PlayoutEvents events;
        events.wakesOnCallbacks = false;
        link.play(arrivals, events, phaseMs * kMs);
        EXPECT_EQ(link.session.jitter->underruns(), 0u) << "callbacks from " << phaseMs << " ms";
    }
}

// Packets overtaken while the buffer fills say nothing about its target, and are kept: five
// 5 ms packets overtaken while a "safe" buffer primes leave its target at 90 ms (each had
// raised it a step) and are all played (each had been concealed before the buffer started).
TEST(IngestSimulation, PacketsOvertakenWhileTheBufferPrimesLeaveItsTargetAlone) {
    LowPresetLink link{240};
    link.session.jitter->requestPreset(static_cast<uint32_t>(protocol::BufferPreset::Safe), 40);
    auto arrivals = link.packets(5 * 200, [](uint32_t) { return false; });
    for (uint32_t seq = 1; seq <= 13; seq += 3) {
        arrivals[seq].first = arrivals[seq + 1].first + 100'000;
    }
    std::sort(arrivals.begin(), arrivals.end());
    link.play(arrivals, {});

    EXPECT_EQ(link.targetMs(), 90.0);
    EXPECT_EQ(link.session.packets.load(), arrivals.size());
    EXPECT_EQ(link.session.jitter->underruns(), 0u);
}

// What a buffer holds ahead of a missing packet counts toward its start, and the missing packet
// is waited for as it would be while playing. A fixed 120 ms buffer of 20 ms packets: packet 3
// comes 50 ms late, after 4 and 5, and is played; packet 8 never comes. The buffer starts on
// time all the same (with packet 5, at 105 ms, six packets of the stream have come or are
// waited for, and the next callback starts it), conceals packet 8 at its deadline and never
// runs dry.
TEST(IngestSimulation, PacketsOvertakenWhileTheBufferFillsAreWaitedFor) {
    LowPresetLink link;
    link.session.jitter->requestPreset(static_cast<uint32_t>(protocol::BufferPreset::Fixed), 120);
    auto arrivals = link.packets(5 * 50, [](uint32_t seq) { return seq == 8; });
    arrivals[3].first += 50 * kMs;
    std::sort(arrivals.begin(), arrivals.end());
    int64_t startedNs = 0;
    test::PlayoutEvents events;
    events.afterStep = [&] {
        if (startedNs == 0 && link.session.jitter->playing()) {
            startedNs = link.clock.nowNs();
        }
    };
    link.play(arrivals, events);

    EXPECT_EQ(link.session.packets.load(), arrivals.size());
    EXPECT_EQ(link.concealed(), 1u);
    EXPECT_GT(startedNs, link.start + 105 * kMs);
    EXPECT_LE(startedNs, link.start + 105 * kMs + 512 * kSecond / 48000);
    EXPECT_EQ(link.session.jitter->underruns(), 0u);
}

// A buffer whose target was just raised climbs to it slowly (the trim plays at most 0.3 % slow).
// A packet others overtook while it climbs is waited for as far as the target allows, the wait
// written as concealment: the buffer takes the climb at once, where audio is concealed anyway,
// and keeps the packet. On the "low" link a packet 60 ms late raises the target from 31 to 46
// ms; one 30 ms late a second later, with the fill still about 34 ms, was given up.
TEST(IngestSimulation, ABufferClimbingToARaisedTargetWaitsForAPacketAsFarAsTheTarget) {
    LowPresetLink link;
    auto arrivals = link.packets(10 * 50, [](uint32_t) { return false; });
    arrivals[250].first += 60 * kMs;
    arrivals[300].first += 30 * kMs;
    std::sort(arrivals.begin(), arrivals.end());
    double targetAtSecondLateMs = 0.0;
    test::PlayoutEvents events;
    events.afterStep = [&] {
        if (targetAtSecondLateMs == 0.0 && link.clock.nowNs() >= link.start + 6 * kSecond) {
            targetAtSecondLateMs = link.targetMs();
        }
    };
    link.play(arrivals, events);

    EXPECT_NEAR(targetAtSecondLateMs, 45.67, 0.1);
    EXPECT_EQ(link.session.packets.load(), arrivals.size() - 1);  // the first late one only
    EXPECT_EQ(link.session.jitter->underruns(), 0u);
}

// A buffer on its target waits no longer than before: its fill dips as packets come unevenly
// and losses leave gaps, and a longer wait at every dip would hold it above the target. A fixed
// 80 ms buffer on a link losing a fifth of its packets, each packet up to 8 ms late, keeps its
// mean fill within 2 ms of the target.
TEST(IngestSimulation, LossesDoNotHoldABufferAboveItsTarget) {
    LowPresetLink link;
    link.session.jitter->requestPreset(static_cast<uint32_t>(protocol::BufferPreset::Fixed), 80);
    std::mt19937_64 random(5);
    std::bernoulli_distribution lost(0.2);
    std::uniform_int_distribution<int64_t> lateness(0, 8 * kMs);
    auto arrivals = link.packets(120 * 50, [&](uint32_t seq) { return seq >= 50 && lost(random); });
    for (auto& [at, seq] : arrivals) {
        at += lateness(random);
    }
    std::sort(arrivals.begin(), arrivals.end());
    double fillSum = 0.0;
    uint64_t fills = 0;
    test::PlayoutEvents events;
    events.beforePull = [&] {
        if (link.clock.nowNs() >= link.start + 20 * kSecond && link.session.jitter->playing()) {
            fillSum += static_cast<double>(link.session.ring.depth());
            ++fills;
        }
    };
    link.play(arrivals, events);

    EXPECT_NEAR(link.session.jitter->depthMs(fillSum / static_cast<double>(fills)), 80.0, 2.0);
    EXPECT_EQ(link.session.jitter->underruns(), 0u);
}

// This host holds the receiving thread up now and then while the device plays on; what came
// meanwhile waits in the socket and is read with its arrival times. A hold-up shorter than the
// buffer costs nothing: a fixed 60 ms buffer on a clean link, the thread held up 40 ms five
// times a minute, plays every packet without running dry. A longer one runs the buffer dry
// once, and the adaptive target grows a step past it; the packets that waited are not taken
// for lost.
TEST(IngestSimulation, AHoldUpShorterThanTheBufferCostsNothingALongerOneAStep) {
    const auto play = [](uint32_t preset, std::vector<int64_t> holdUpsMs, int64_t everyNs) {
        auto link = std::make_unique<LowPresetLink>();
        link->session.jitter->requestPreset(preset, 60);
        const auto arrivals = link->packets(60 * 50, [](uint32_t) { return false; });
        test::PlayoutEvents events;
        events.heldUpUntil = [&, start = link->start](int64_t now) -> int64_t {
            const int64_t index = (now - start) / everyNs - 1;
            if (index < 0 || index >= static_cast<int64_t>(holdUpsMs.size())) {
                return 0;
            }
            const int64_t from = start + (index + 1) * everyNs;
            return now < from + holdUpsMs[static_cast<size_t>(index)] * kMs
                       ? from + holdUpsMs[static_cast<size_t>(index)] * kMs
                       : 0;
        };
        link->play(arrivals, events);
        return link;
    };
    const auto fixed = play(static_cast<uint32_t>(protocol::BufferPreset::Fixed),
                            std::vector<int64_t>(4, 40), 12 * kSecond);
    EXPECT_EQ(fixed->session.jitter->underruns(), 0u);
    EXPECT_EQ(fixed->concealed(), 0u);
    EXPECT_EQ(fixed->session.packets.load(), 60u * 50u);

    // The low preset settles at 31 ms, a packet and a callback, within the first 20 s.
    const auto low = play(static_cast<uint32_t>(protocol::BufferPreset::Low), {45}, 40 * kSecond);
    EXPECT_EQ(low->session.jitter->underruns(), 1u);
    EXPECT_EQ(low->concealed(), 0u);
    EXPECT_NEAR(low->targetMs(), 30.67 + 15.0 - 2.0 * 2.0, 0.1);  // two steps down since
}

}  // namespace
}  // namespace vocari
