// Phones streaming through the real daemon: vocari-phone processes send tones over Wi-Fi (UDP)
// and the TCP link, vocari-capture records the simulated 16-channel loopback device, and the
// recording shows who was heard where.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include "analysis.h"
#include "audio_test_support.h"
#include "process.h"
#include "protocol.h"
#include "temp_dir.h"

namespace vocari {
namespace {

using test::ChildProcess;
using Stream = ChildProcess::Stream;

constexpr int kStartTimeoutMs = 10000;
const std::string kLoopback = "vocari-loopback-16ch";

struct Heartbeat {
    double at = 0.0;  // seconds since the phone started
    uint32_t packets = 0;
    uint32_t underruns = 0;
};

// What one vocari-phone process said about itself.
struct PhoneReport {
    std::vector<Heartbeat> heartbeats;
    long sent = -1;
    long heard = -1;
};

PhoneReport reportOf(const ChildProcess& phone) {
    static const std::regex beat(
        R"(heartbeat at \+([0-9.]+) s: packets=([0-9]+) buffer=[0-9]+ms underruns=([0-9]+))");
    static const std::regex summary(
        R"(sent ([0-9]+) audio messages \(.*\), heard ([0-9]+) heartbeats)");
    PhoneReport report;
    for (const auto& line : phone.lines(Stream::Out)) {
        std::smatch m;
        if (std::regex_search(line, m, beat)) {
            report.heartbeats.push_back({std::stod(m[1]), static_cast<uint32_t>(std::stoul(m[2])),
                                         static_cast<uint32_t>(std::stoul(m[3]))});
        } else if (std::regex_search(line, m, summary)) {
            report.sent = std::stol(m[1]);
            report.heard = std::stol(m[2]);
        }
    }
    return report;
}

class Streaming : public ::testing::Test {
  protected:
    test::TempDir home;
    std::unique_ptr<ChildProcess> daemon;
    uint32_t code = 0;

    void SetUp() override {
        daemon = ChildProcess::start({test::binaryPath("vocarid")},
                                     test::isolatedEnvironment(home.path()));
        ASSERT_TRUE(daemon);
        ASSERT_TRUE(daemon->waitForLine(Stream::Out, "vocarid running", kStartTimeoutMs));
        for (const auto& line : daemon->lines(Stream::Out)) {
            if (line.rfind("pairing code: ", 0) == 0) {
                code = static_cast<uint32_t>(std::stoul(line.substr(14)));
            }
        }
        ASSERT_GE(code, 100000u);
    }

    void TearDown() override {
        daemon->sendSignal(SIGTERM);
        EXPECT_EQ(daemon->waitForExit(3000), 0) << "daemon did not stop cleanly";
    }

    // A vocari-phone process: the pairing code is added; `args` ends with its actions.
    std::unique_ptr<ChildProcess> phone(std::vector<std::string> args) {
        args.insert(args.begin(),
                    {test::binaryPath("vocari-phone"), "--code", std::to_string(code)});
        auto started = ChildProcess::start(args, test::isolatedEnvironment(home.path()));
        EXPECT_TRUE(started);
        return started;
    }

    std::unique_ptr<ChildProcess> record(double seconds) {
        auto capture = ChildProcess::start(
            {test::binaryPath("vocari-capture"), "--device", kLoopback, "--seconds",
             std::to_string(seconds), "--out", home.file("recording.wav")},
            test::isolatedEnvironment(home.path()));
        EXPECT_TRUE(capture);
        return capture;
    }

    std::vector<ChannelSummary> recorded(ChildProcess& capture, int timeoutMs) {
        EXPECT_EQ(capture.waitForExit(timeoutMs), 0) << "capture did not finish";
        const test::Recording recording = test::readRecording(home.file("recording.wav"));
        EXPECT_EQ(recording.channels, 16);
        return summariseChannels(recording.samples, recording.channels, 48000.0);
    }

    // The first channel (zero-based) that the daemon announced for a phone: the line that
    // contains `who` ("127.0.0.2 (Wi-Fi)" or "USB").
    int firstChannelOf(const std::string& who) const {
        for (const auto& line : daemon->lines(Stream::Out)) {
            const auto at = line.find(" -> channels ");
            if (line.rfind("phone ", 0) == 0 && line.find(who) != std::string::npos &&
                at != std::string::npos) {
                return std::stoi(line.substr(at + 13)) - 1;
            }
        }
        return -1;
    }

    static void expectTone(const std::vector<ChannelSummary>& channels, int first, double hz) {
        ASSERT_GE(first, 0);
        for (int c = first; c < first + 2; ++c) {
            EXPECT_NEAR(channels[static_cast<size_t>(c)].dominantHz, hz, 2.0)
                << "channel " << c + 1;
            // Opus may overshoot a little.
            EXPECT_NEAR(channels[static_cast<size_t>(c)].peak, 0.5, 0.1) << "channel " << c + 1;
        }
    }
};

TEST_F(Streaming, FourPhonesAreHeardOnTheirOwnPairsAndEachLeavesOnce) {
    auto capture = record(7.0);
    // Two Opus phones (one mono at 20 ms, one stereo at 10 ms), a PCM phone that goes silent
    // without a word, and a USB phone that simply closes its link.
    auto opus = phone({"--local", "127.0.0.2", "--codec", "opus", "--tone", "300", "--seconds", "4",
                       "--pause-ms", "3500", "--heartbeat-log", "hello", "stream", "pause", "bye"});
    ASSERT_TRUE(daemon->waitForLine(Stream::Out, "127.0.0.2 (Wi-Fi)", 5000));
    auto stereo =
        phone({"--local", "127.0.0.3", "--codec", "opus", "--frame-ms", "10", "--channels", "2",
               "--tone", "500", "--seconds", "4", "hello", "stream", "bye"});
    ASSERT_TRUE(daemon->waitForLine(Stream::Out, "127.0.0.3 (Wi-Fi)", 5000));
    auto pcm = phone({"--local", "127.0.0.4", "--frames", "240", "--tone", "700", "--seconds", "4",
                      "hello", "stream"});
    ASSERT_TRUE(daemon->waitForLine(Stream::Out, "127.0.0.4 (Wi-Fi)", 5000));
    auto usb = phone({"--tcp", "--tone", "900", "--seconds", "4", "hello", "stream"});
    ASSERT_TRUE(daemon->waitForLine(Stream::Out, "connected: USB", 5000));

    const auto channels = recorded(*capture, 15000);
    const std::map<std::string, double> tones = {{"127.0.0.2 (Wi-Fi)", 300.0},
                                                 {"127.0.0.3 (Wi-Fi)", 500.0},
                                                 {"127.0.0.4 (Wi-Fi)", 700.0},
                                                 {"connected: USB", 900.0}};
    std::vector<int> used;
    for (const auto& [who, hz] : tones) {
        const int first = firstChannelOf(who);
        expectTone(channels, first, hz);
        used.push_back(first);
    }
    for (int c = 0; c < 16; ++c) {
        if (std::find(used.begin(), used.end(), c - c % 2) == used.end()) {
            EXPECT_TRUE(channels[static_cast<size_t>(c)].silent()) << "channel " << c + 1;
        }
    }

    for (auto* p : {opus.get(), stereo.get(), pcm.get(), usb.get()}) {
        EXPECT_EQ(p->waitForExit(10000), 0);
    }
    // The PCM phone went quiet without a BYE: 5 s later its session times out.
    ASSERT_TRUE(daemon->waitForLine(Stream::Out, "disconnected: no audio for 5 s", 8000));
    EXPECT_EQ(daemon->countLines(Stream::Out, "(127.0.0.2) disconnected: said BYE"), 1u);
    EXPECT_EQ(daemon->countLines(Stream::Out, "(127.0.0.3) disconnected: said BYE"), 1u);
    EXPECT_EQ(daemon->countLines(Stream::Out, "(127.0.0.4) disconnected: no audio for 5 s"), 1u);
    EXPECT_EQ(daemon->countLines(Stream::Out, "disconnected: USB disconnected"), 1u);
    EXPECT_EQ(daemon->countLines(Stream::Out, "disconnected"), 4u);

    // Heartbeats came every 500 ms while audio flowed and stopped within 2 s of its end.
    const PhoneReport report = reportOf(*opus);
    ASSERT_GE(report.heartbeats.size(), 7u);
    EXPECT_EQ(report.heard, static_cast<long>(report.heartbeats.size()));
    for (size_t i = 1; i < report.heartbeats.size(); ++i) {
        EXPECT_NEAR(report.heartbeats[i].at - report.heartbeats[i - 1].at, 0.5, 0.1) << i;
    }
    EXPECT_LT(report.heartbeats.back().at, 4.0 + 2.6);
    EXPECT_LE(report.heartbeats.size(), 13u);
    EXPECT_EQ(report.heartbeats.back().packets, report.sent);
    for (const Heartbeat& h : report.heartbeats) {
        if (h.at < 4.0) {  // once the stream ends, its buffer runs dry: that one is no fault
            EXPECT_EQ(h.underruns, 0u) << "at +" << h.at << " s";
        }
    }
    for (auto* p : {stereo.get(), pcm.get(), usb.get()}) {
        EXPECT_GE(reportOf(*p).heard, 7);
    }
}

TEST_F(Streaming, PhoneBackFromAReleasedSlotsAddressIsReconnectedOnItsOldPair) {
    auto first = phone({"--local", "127.0.0.2", "--tone", "300", "--seconds", "1", "--pause-ms",
                        "1500", "hello", "stream", "bye", "pause", "hello", "stream", "bye"});
    ASSERT_TRUE(daemon->waitForLine(Stream::Out,
                                    "phone 1 connected: 127.0.0.2 (Wi-Fi) -> channels 1-2", 5000));
    auto other = phone(
        {"--local", "127.0.0.3", "--tone", "500", "--seconds", "4", "hello", "stream", "bye"});
    ASSERT_TRUE(daemon->waitForLine(Stream::Out, "127.0.0.3 (Wi-Fi) -> channels 3-4", 5000));
    EXPECT_EQ(first->waitForExit(10000), 0);
    EXPECT_EQ(other->waitForExit(10000), 0);
    EXPECT_EQ(daemon->countLines(Stream::Out, "reconnected: 127.0.0.2 (Wi-Fi) -> channels 1-2"),
              1u);
    EXPECT_EQ(daemon->countLines(Stream::Out, "(127.0.0.2) disconnected: said BYE"), 2u);
}

// Voluntary context switches of the daemon's thread named `name`: how often it went to sleep.
long wakeUpsOf(pid_t pid, const std::string& name) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        std::ifstream comm(task.path() / "comm");
        std::string named;
        std::getline(comm, named);
        if (named != name) {
            continue;
        }
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                return std::stol(line.substr(24));
            }
        }
    }
    return -1;
}

// Eight phones with 10 ms packets, out of step as phones on their own clocks are: 800
// datagrams a second, which the receiving thread takes in one go shortly before each device
// callback (about 94 a second) instead of waking for each. Every phone is heard on its own pair
// and none runs dry.
TEST_F(Streaming, EightPhonesCostTheReceiverAboutOneWakeUpADeviceCallback) {
    auto capture = record(7.0);
    auto phones = phone({"--local", "127.0.0.2", "--phones", "8", "--out-of-step", "--codec",
                         "opus", "--frame-ms", "10", "--tone", "300", "--seconds", "6",
                         "--heartbeat-log", "hello", "stream", "bye"});
    ASSERT_TRUE(daemon->waitForLines(Stream::Out, "(Wi-Fi) -> channels", 8, 5000));
    // The pacing settles within a second or so of the streams starting.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long before = wakeUpsOf(daemon->pid(), "udp-receive");
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long woken = wakeUpsOf(daemon->pid(), "udp-receive") - before;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_GE(before, 0);
    const double callbacks = seconds * 48000.0 / 512.0;
    EXPECT_LE(static_cast<double>(woken), 1.3 * callbacks)
        << woken << " wake-ups in " << seconds << " s for " << 800.0 * seconds << " datagrams";

    const auto channels = recorded(*capture, 15000);
    EXPECT_EQ(phones->waitForExit(10000), 0);
    for (int i = 0; i < 8; ++i) {
        const std::string who = "127.0.0." + std::to_string(i + 2) + " (Wi-Fi)";
        SCOPED_TRACE(who);
        expectTone(channels, firstChannelOf(who), 300.0 + 110.0 * i);
    }
    // That none runs dry is a real-time figure: under a sanitizer the daemon decodes eight
    // streams several times slower and stalls on the sanitizer's own work, and a stall that
    // outlasts the buffer is the build's, not the pacing's. Those builds check the code.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr bool kJudgeUnderruns = false;
#else
    constexpr bool kJudgeUnderruns = true;
#endif
    static const std::regex beat(R"(heartbeat at \+([0-9.]+) s: .* underruns=([0-9]+))");
    int beats = 0;
    for (const auto& line : phones->lines(Stream::Out)) {
        std::smatch m;
        if (std::regex_search(line, m, beat) && std::stod(m[1]) < 6.0) {
            ++beats;
            if (kJudgeUnderruns) {
                EXPECT_EQ(std::stoi(m[2]), 0) << line;
            }
        }
    }
    EXPECT_GE(beats, 8 * 9);
}

// Loss, concealment and a heavy-tailed delay: the tone still comes through, with concealed
// packets filling most holes, and the daemon goes on.
TEST_F(Streaming, OpusPhoneOnALossyJitteryNetworkPlaysOn) {
    auto capture = record(8.0);
    auto lossy = phone({"--local",         "127.0.0.2", "--codec",     "opus", "--tone",     "440",
                        "--seconds",       "6",         "--loss",      "5",    "--delay-ms", "10",
                        "--jitter",        "pareto",    "--jitter-ms", "4",    "--seed",     "7",
                        "--heartbeat-log", "hello",     "stream",      "bye"});
    ASSERT_TRUE(daemon->waitForLine(Stream::Out, "127.0.0.2 (Wi-Fi)", 5000));
    const auto channels = recorded(*capture, 15000);
    EXPECT_EQ(lossy->waitForExit(10000), 0);
    expectTone(channels, 0, 440.0);

    const PhoneReport report = reportOf(*lossy);
    ASSERT_FALSE(report.heartbeats.empty());
    // About one message in twenty never arrived, and only what arrived counts as packets.
    const double arrived = report.heartbeats.back().packets;
    EXPECT_GT(arrived, 0.9 * static_cast<double>(report.sent));
    EXPECT_LT(arrived, 0.99 * static_cast<double>(report.sent));
    EXPECT_LE(report.heartbeats.back().underruns, 3u);
    EXPECT_EQ(daemon->countLines(Stream::Out, "disconnected: said BYE"), 1u);
}

// Reordered and duplicated messages: audio goes into the buffer once and in order, so it never
// runs dry or swells.
TEST_F(Streaming, ReorderedAndDuplicatedMessagesAreTakenOnce) {
    auto shuffled = phone(
        {"--local",         "127.0.0.2", "--codec",   "opus", "--frame-ms",  "10", "--tone", "440",
         "--seconds",       "4",         "--reorder", "10",   "--duplicate", "10", "--seed", "3",
         "--heartbeat-log", "hello",     "stream",    "bye"});
    EXPECT_EQ(shuffled->waitForExit(10000), 0);
    const PhoneReport report = reportOf(*shuffled);
    ASSERT_GE(report.heartbeats.size(), 6u);
    for (const Heartbeat& h : report.heartbeats) {
        // A duplicate is never counted; a message overtaken by its successor has already been
        // concealed when it comes and is dropped, so it is not counted either.
        const double made = std::floor(h.at * 100.0) + 1;
        EXPECT_LE(h.packets, made + 1) << "at +" << h.at << " s";
        EXPECT_GE(h.packets, 0.85 * made) << "at +" << h.at << " s";
        EXPECT_EQ(h.underruns, 0u) << "at +" << h.at << " s";
    }
    for (const auto& line : shuffled->lines(Stream::Out)) {
        std::smatch m;
        if (std::regex_search(line, m, std::regex(R"(buffer=([0-9]+)ms)"))) {
            EXPECT_LT(std::stoi(m[1]), 80) << line;  // the 45 ms target plus the slack
        }
    }
}

// Garbage at UDP 5555 from elsewhere, about 50 000 datagrams a second, while two phones stream:
// they are heard as if nothing happened, and nobody else gets a slot. The flood is paced: on two
// cores a sender in a tight loop takes a core from the daemon (slowed further by a sanitizer),
// and the kernel then drops whatever overflows the socket, the phones' packets among it; that
// measures the machine, not the daemon.
TEST_F(Streaming, FloodOfBadDatagramsChangesNothingForStreamingPhones) {
    auto capture = record(6.0);
    // Buffers of 80 ms: the flood takes most of this two-core machine, which then holds the
    // daemon up for 40 ms now and then; what is judged is the flood, not those hold-ups.
    auto opus =
        phone({"--local", "127.0.0.2", "--codec", "opus", "--tone", "300", "--seconds", "4",
               "--preset", "3", "--fixed-ms", "80", "--heartbeat-log", "hello", "stream", "bye"});
    auto pcm = phone({"--local", "127.0.0.3", "--tone", "600", "--seconds", "4", "--preset", "3",
                      "--fixed-ms", "80", "--heartbeat-log", "hello", "stream", "bye"});
    ASSERT_TRUE(daemon->waitForLines(Stream::Out, "(Wi-Fi) -> channels", 2, 5000));

    const int udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = inet_addr("127.0.0.9");
    ASSERT_EQ(bind(udp, reinterpret_cast<const sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(5555);
    std::mt19937 random(8);
    long flooded = 0;
    while (opus->waitForExit(0) == std::nullopt) {
        std::vector<uint8_t> bytes(random() % 4200);
        for (auto& b : bytes) {
            b = static_cast<uint8_t>(random());
        }
        if (bytes.size() >= protocol::kHeaderSize && random() % 2 == 0) {
            // A well-formed start: AUDIO, BYE, HELLO with a wrong code, or anything else.
            protocol::writeHeader(bytes.data(), static_cast<protocol::MessageType>(random() % 8));
        }
        flooded += sendto(udp, bytes.data(), bytes.size(), 0,
                          reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0;
        if (flooded % 50 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    close(udp);
    EXPECT_GT(flooded, 1000);

    const auto channels = recorded(*capture, 15000);
    EXPECT_EQ(pcm->waitForExit(10000), 0);
    expectTone(channels, firstChannelOf("127.0.0.2 (Wi-Fi)"), 300.0);
    expectTone(channels, firstChannelOf("127.0.0.3 (Wi-Fi)"), 600.0);
    for (int c = 4; c < 16; ++c) {
        EXPECT_TRUE(channels[static_cast<size_t>(c)].silent()) << "channel " << c + 1;
    }
    for (auto* p : {opus.get(), pcm.get()}) {
        const PhoneReport report = reportOf(*p);
        ASSERT_FALSE(report.heartbeats.empty());
        // Every message made so far had arrived at each heartbeat, and none was played late.
        ASSERT_GE(report.heartbeats.size(), 6u);
        for (const Heartbeat& h : report.heartbeats) {
            const double made = std::floor(h.at * static_cast<double>(report.sent) / 4.0) + 1;
            EXPECT_NEAR(h.packets, made, 2.0) << "at +" << h.at << " s";
            EXPECT_EQ(h.underruns, 0u) << "at +" << h.at << " s";
        }
    }
    EXPECT_EQ(daemon->countLines(Stream::Out, "phone 3"), 0u);
    EXPECT_EQ(daemon->countLines(Stream::Out, "disconnected"), 2u);
    // Wrong codes lock pairing, and the lock-out is told about once a second, not per datagram.
    EXPECT_GE(daemon->countLines(Stream::Out, "too many wrong codes"), 1u);
    EXPECT_LE(daemon->countLines(Stream::Out, "too many wrong codes"), 6u);
}

}  // namespace
}  // namespace vocari
