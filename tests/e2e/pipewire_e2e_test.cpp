// The PipeWire device on a headless PipeWire of the test's own: phones streaming through the
// real daemon are each heard on their own PipeWire source, as programs record them; under a
// driver whose clock is off the system's, the daemon measures that clock and keeps the phones'
// buffers on target; and the pair streams' data thread neither allocates nor locks while it
// plays.

#include <AudioToolbox/AudioToolbox.h>
#include <CoreAudio/CoreAudio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <numbers>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "allocation_counter.h"
#include "analysis.h"
#include "audio_test_support.h"
#include "devices.h"
#include "lock_counter.h"
#include "process.h"
#include "temp_dir.h"

namespace vocari {
namespace {

using test::ChildProcess;
using Stream = ChildProcess::Stream;

constexpr double kRate = 48000.0;

// Amplitudes of the `hz` component of `samples` in 10 ms blocks, smallest first (Goertzel over
// Hann-windowed blocks, so that a tone a few bins away does not leak into the one measured).
std::vector<double> toneAmplitudes(const std::vector<float>& samples, double hz) {
    constexpr size_t kBlock = 480;
    const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * hz / kRate);
    std::vector<double> amplitudes;
    for (size_t start = 0; start + kBlock <= samples.size(); start += kBlock) {
        double previous = 0.0;
        double beforePrevious = 0.0;
        for (size_t i = 0; i < kBlock; ++i) {
            const double window =
                0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / kBlock);
            const double current =
                window * samples[start + i] + coefficient * previous - beforePrevious;
            beforePrevious = previous;
            previous = current;
        }
        const double power = previous * previous + beforePrevious * beforePrevious -
                             coefficient * previous * beforePrevious;
        // The window's gain is one half.
        amplitudes.push_back(4.0 * std::sqrt(std::max(power, 0.0)) / kBlock);
    }
    std::sort(amplitudes.begin(), amplitudes.end());
    return amplitudes;
}

class PipeWireTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = test::PipeWireServer::start(home_.file("pipewire"), skipReason_);
        if (!server_) {
            GTEST_SKIP() << "PipeWire cannot run here: " << skipReason_;
        }
    }

    // Runs a client of the server to its end; its standard output.
    std::vector<std::string> client(const std::vector<std::string>& argv) {
        auto process = ChildProcess::start(argv, server_->environment());
        EXPECT_NE(process, nullptr);
        if (!process) {
            return {};
        }
        EXPECT_EQ(process->waitForExit(10000), 0)
            << ::testing::PrintToString(process->lines(Stream::Err));
        return process->lines(Stream::Out);
    }

    // The daemon playing into the PipeWire device, running; its pairing code in `code`. Null (a
    // test failure) when it does not get going.
    std::unique_ptr<ChildProcess> startDaemon(std::string& code) {
        const std::string settings = home_.path() + "/Library/Application Support/Vocari";
        std::filesystem::create_directories(settings);
        test::writeFile(settings + "/device", "uid=pipewire\nchannel=0\nalign=1\n");
        auto environment = test::isolatedEnvironment(home_.path());
        for (const auto& [key, value] : server_->environment()) {
            environment[key] = value;
        }
        auto daemon = ChildProcess::start({test::binaryPath("vocarid")}, environment);
        if (!daemon || !daemon->waitForLine(Stream::Out, "vocarid running", 10000)) {
            ADD_FAILURE() << "vocarid did not start: "
                          << ::testing::PrintToString(daemon ? daemon->lines(Stream::Err)
                                                             : std::vector<std::string>{});
            return nullptr;
        }
        EXPECT_EQ(daemon->countLines(Stream::Out,
                                     "routing to VIRTUAL device: \"Vocari phones "
                                     "(PipeWire)\" @ 48000 Hz, 16 channels = 8 phone "
                                     "slots"),
                  1U)
            << ::testing::PrintToString(daemon->lines(Stream::Out));
        for (const auto& line : daemon->lines(Stream::Out)) {
            if (line.rfind("pairing code: ", 0) == 0) {
                code = line.substr(14);
            }
        }
        return daemon;
    }

    test::TempDir home_;
    std::string skipReason_;
    std::unique_ptr<test::PipeWireServer> server_;
};

TEST_F(PipeWireTest, EachPhoneIsHeardOnItsOwnSource) {
    std::string code;
    auto daemon = startDaemon(code);
    ASSERT_NE(daemon, nullptr);

    // PulseAudio programs see every pair as a source of its own.
    size_t sources = 0;
    for (const auto& line : client({test::findExecutable("pactl"), "list", "short", "sources"})) {
        sources += line.find("\tvocari-phones-") != std::string::npos &&
                   line.find("float32le 2ch 48000Hz") != std::string::npos;
    }
    EXPECT_EQ(sources, 8U);
    const auto nodes = client({test::findExecutable("pw-cli"), "ls", "Node"});
    EXPECT_EQ(std::count_if(nodes.begin(), nodes.end(),
                            [](const std::string& line) {
                                return line.find("node.description = \"Vocari phones 3\u20134\"") !=
                                       std::string::npos;
                            }),
              1);

    const auto phone = [&](const std::string& address, const std::string& hz) {
        auto started =
            ChildProcess::start({test::binaryPath("vocari-phone"), "--code", code, "--local",
                                 address, "--tone", hz, "--seconds", "6", "hello", "stream", "bye"},
                                test::isolatedEnvironment(home_.path()));
        EXPECT_NE(started, nullptr);
        return started;
    };
    auto first = phone("127.0.0.2", "500");
    ASSERT_TRUE(daemon->waitForLine(Stream::Out, "127.0.0.2 (Wi-Fi) -> channels 1-2", 5000));
    auto second = phone("127.0.0.3", "1100");
    ASSERT_TRUE(daemon->waitForLine(Stream::Out, "127.0.0.3 (Wi-Fi) -> channels 3-4", 5000));

    const std::string wav = home_.file("pair2.wav");
    auto recorder =
        ChildProcess::start({test::findExecutable("pw-record"), "--target", "vocari-phones-3-4",
                             "--format", "f32", "--rate", "48000", "--channels", "2", wav},
                            server_->environment());
    ASSERT_NE(recorder, nullptr);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    recorder->sendSignal(SIGINT);
    EXPECT_TRUE(recorder->waitForExit(5000).has_value());
    EXPECT_EQ(first->waitForExit(10000), 0);
    EXPECT_EQ(second->waitForExit(10000), 0);

    const test::Recording recording = test::readRecording(wav);
    ASSERT_EQ(recording.channels, 2);
    // The first half second holds the link being made.
    ASSERT_GE(recording.frames(), 96000U) << "pw-record heard too little";
    test::Recording steady = recording;
    steady.samples.erase(steady.samples.begin(), steady.samples.begin() + 2 * 24000);
    const auto summary = summariseChannels(steady.samples, 2, kRate);
    for (int c = 0; c < 2; ++c) {
        // Within what the trim may add while a buffer settles after a held-up moment (up to
        // 3000 ppm: seen 2100 on a loaded run).
        EXPECT_NEAR(summary[static_cast<size_t>(c)].dominantHz, 1100.0, 1100.0 * 0.004)
            << "channel " << c;
        const auto heard = toneAmplitudes(steady.channel(c), 1100.0);
        EXPECT_NEAR(heard[heard.size() / 2], 0.5, 0.025) << "channel " << c;
        // Nothing of the first phone: its tone stays below -60 dB of full scale in half the
        // blocks and below -40 dB in nine of ten, where a leak of the other pair would stand
        // near its -6 dB in every block. A click (a block lost on a loaded machine) spreads
        // over every frequency of its block, up to about -50 dB at this one: under the
        // sanitizers, with other tests beside it, more than one block in ten has one.
        const auto other = toneAmplitudes(steady.channel(c), 500.0);
        EXPECT_LT(other[other.size() / 2], 1e-3) << "channel " << c;
        EXPECT_LT(other[other.size() * 9 / 10], 1e-2) << "channel " << c;
    }

    daemon->sendSignal(SIGTERM);
    EXPECT_EQ(daemon->waitForExit(5000), 0) << ::testing::PrintToString(daemon->lines(Stream::Err));
}

// The server going away while the daemon plays into it: nothing would be heard again, so the
// daemon says why and ends with status 1, for whoever supervises it to start it anew.
TEST_F(PipeWireTest, ServerGoingAwayEndsTheDaemonWithItsReason) {
    std::string code;
    auto daemon = startDaemon(code);
    ASSERT_NE(daemon, nullptr);
    ASSERT_TRUE(daemon->waitForLine(Stream::Out, "[vocarid]", 5000));
    ASSERT_FALSE(server_->pids().empty());
    ASSERT_EQ(kill(server_->pids().front(), SIGKILL), 0);  // pipewire itself
    EXPECT_EQ(daemon->waitForExit(10000), 1);
    EXPECT_EQ(daemon->countLines(Stream::Err,
                                 "output device \"Vocari phones (PipeWire)\" has gone "
                                 "away; vocarid stops"),
              1U)
        << ::testing::PrintToString(daemon->lines(Stream::Err));
}

// The graph run by a driver whose clock is off CLOCK_MONOTONIC by a set rate (pw-rate-driver):
// the daemon's measurement of the device clock finds that rate, and the drift control plays by
// it, so the phones' fixed buffers stay on target with the trim idle. Without the measurement
// the trim would hold the whole rate (±200 to 300 ppm) all the time; a rate applied the wrong
// way, twice that. A graph cycle missed on a busy machine, or a phone's packets held up, only
// ever deepens a buffer, for the seconds the trim takes to play it out: so the buffers and the
// trim are judged by their first quartiles, which such spells leave alone.
std::string lastStatusLine(ChildProcess& daemon) {
    std::string last;
    for (const auto& line : daemon.lines(Stream::Out)) {
        if (line.rfind("[vocarid]", 0) == 0) {
            last = line;
        }
    }
    return last;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

class PipeWireDriftTest : public PipeWireTest, public ::testing::WithParamInterface<int> {};

TEST_P(PipeWireDriftTest, DeviceRatioFollowsTheDriverAndBuffersStayOnTarget) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // This judges a control loop over eighty seconds of real time. Under a sanitizer every
    // process of it runs several times slower and stalls on the sanitizer's own work, which
    // deepens the buffers every few seconds: those builds check the code, this one the timing.
    GTEST_SKIP() << "a real-time figure, judged in builds without a sanitizer";
#endif
    const int ppm = GetParam();
    // Cycles of 1024 frames, PipeWire's own default: this machine's scheduler holds a real-time
    // thread up by up to 11 ms every few seconds, which at 256 frames skips the daemon's streams
    // for a cycle or two each time, every phone's buffer one cycle deeper until the trim plays
    // it out. That is the host, not the drift control this judges.
    auto driver = ChildProcess::start(
        {test::binaryPath("pw-rate-driver"), "--ppm", std::to_string(ppm), "--quantum", "1024"},
        server_->environment());
    ASSERT_NE(driver, nullptr);
    ASSERT_TRUE(driver->waitForLine(Stream::Out, "connected", 10000))
        << ::testing::PrintToString(driver->lines(Stream::Err));
    std::string code;
    auto daemon = startDaemon(code);
    ASSERT_NE(daemon, nullptr);
    // Two phones sending by CLOCK_MONOTONIC into fixed 60 ms buffers, for longer than the device
    // clock takes to be judged and then watched.
    auto phones = ChildProcess::start(
        {test::binaryPath("vocari-phone"), "--code", code, "--local", "127.0.0.2", "--phones", "2",
         "--preset", "3", "--fixed-ms", "60", "--seconds", "100", "hello", "stream", "bye"},
        test::isolatedEnvironment(home_.path()));
    ASSERT_NE(phones, nullptr);
    ASSERT_TRUE(daemon->waitForLine(Stream::Out, "(Wi-Fi) -> channels 3-4", 5000))
        << ::testing::PrintToString(daemon->lines(Stream::Out));
    ASSERT_TRUE(driver->waitForLine(Stream::Out, "driving", 5000))
        << "the Vocari sources are not driven by the test's driver";

    // The ratio is believed after 30 s of the device's callbacks; then forty seconds of playing
    // by it.
    ASSERT_TRUE(daemon->waitForLine(Stream::Out, "ppm  phone=yes", 45000))
        << ::testing::PrintToString(daemon->lines(Stream::Err)) << "\n"
        << lastStatusLine(*daemon);
    ASSERT_TRUE(daemon->waitForLines(Stream::Out, "ppm  phone=yes", 43, 60000));
    daemon->sendSignal(SIGTERM);
    EXPECT_EQ(daemon->waitForExit(5000), 0) << ::testing::PrintToString(daemon->lines(Stream::Err));
    phones->sendSignal(SIGTERM);
    phones->waitForExit(5000);

    // Per phone, from the third second the measured ratio is in use: how far the buffer is from
    // its target, the trim, and the underruns. A phone or the daemon held up (this machine does
    // it now and then) leaves a buffer deeper, with every packet kept, and the trim plays that
    // out over some seconds; that is the buffer's recovery, not the drift control. The drift
    // control is judged on the seconds where the buffer is on target: with the device's rate
    // measured the trim holds next to nothing there, where without it it would hold the whole
    // rate, 200 to 300 ppm, on every line.
    std::optional<int> measured;
    int measuredLines = 0;
    const std::regex deviceRatio(R"( dev=([+-][0-9]+)ppm  phone=yes)");
    const std::regex detail(
        R"(^  \[(\d)\] .* buf=(\d+)ms\(t(\d+)\) trim=(-?\d+)ppm .* xruns=(\d+))");
    struct Watched {
        int lines = 0;
        std::vector<double> trimPpmOnTarget;
        std::string trace;
        std::optional<int> firstXruns;
        int lastXruns = 0;
    };
    std::map<int, Watched> phonesSeen;
    for (const auto& line : daemon->lines(Stream::Out)) {
        std::smatch match;
        if (std::regex_search(line, match, deviceRatio)) {
            measured = measured.value_or(std::stoi(match[1]));
            ++measuredLines;
            continue;
        }
        if (measuredLines < 3 || !std::regex_search(line, match, detail)) {
            continue;
        }
        Watched& phone = phonesSeen[std::stoi(match[1])];
        const int buffer = std::stoi(match[2]);
        const int target = std::stoi(match[3]);
        const int trim = std::stoi(match[4]);
        ++phone.lines;
        if (std::abs(buffer - target) <= 1) {
            phone.trimPpmOnTarget.push_back(std::abs(trim));
        }
        phone.trace += " " + std::to_string(buffer) + "/" + std::to_string(target) + "/" +
                       std::to_string(trim);
        phone.firstXruns = phone.firstXruns.value_or(std::stoi(match[5]));
        phone.lastXruns = std::stoi(match[5]);
    }
    ASSERT_TRUE(measured.has_value());
    std::printf("driver at %+d ppm: device measured at %+d ppm\n", ppm, *measured);
    EXPECT_NEAR(*measured, ppm, 30);
    ASSERT_EQ(phonesSeen.size(), 2U) << "both phones play";
    for (const auto& [slot, phone] : phonesSeen) {
        const double trim = median(phone.trimPpmOnTarget);
        std::printf("phone %d: on target %zu of %d lines, trim there %.0f ppm (median)\n", slot,
                    phone.trimPpmOnTarget.size(), phone.lines, trim);
        const std::string trace =
            "phone " + std::to_string(slot) + ", buffer/target ms/trim ppm:" + phone.trace;
        EXPECT_GE(phone.lines, 35) << trace;
        // On target for a good part of the time, held-up spells and all: one spell (a buffer
        // 20 ms deeper) takes some twelve seconds to play out, and this machine has given two in
        // the forty seconds. A buffer the control did not hold would seldom be on target at all.
        EXPECT_GE(phone.trimPpmOnTarget.size() * 4, static_cast<size_t>(phone.lines)) << trace;
        // Within the millisecond a line shows, the trim may steer by up to 250 ppm, so a median
        // over few lines on target wanders: 120 ppm, still well under the 200 to 300 the whole
        // rate would take.
        EXPECT_LE(trim, 120.0) << trace;
        // Some runs on this machine saw a phone run dry once or twice in the forty seconds, both
        // phones together: a process of the test held up for over 60 ms. Drift left uncontrolled
        // moves a 60 ms buffer by 10 ms at most in that time, so underruns say nothing of it;
        // more than two would be a fault of another kind.
        EXPECT_LE(phone.lastXruns - phone.firstXruns.value_or(0), 2) << trace << ": ran dry";
    }
    driver->sendSignal(SIGTERM);
    EXPECT_EQ(driver->waitForExit(5000), 0);
}

INSTANTIATE_TEST_SUITE_P(FastAndSlow, PipeWireDriftTest, ::testing::Values(300, -200),
                         [](const ::testing::TestParamInfo<int>& param) {
                             return param.param > 0 ? "Fast" : "Slow";
                         });

// The device's output unit driven straight from this process: every render callback follows on
// from the one before (one per graph cycle: none twice, none going back; a cycle the host's
// scheduler kept the data thread from now and then is skipped whole), and the data thread, which
// runs every pair's stream callback, neither allocates nor locks from one cycle to the next.
struct CycleWatch {
    std::atomic<int> callbacks{0};
    std::atomic<long> allocations{0};
    std::atomic<long> locks{0};
    std::atomic<int> repeatedOrBack{0};
    std::atomic<int> skippedCycles{0};
    std::atomic<int> partCycleJumps{0};
    // Data thread only.
    double nextSampleTime = -1.0;
    long allocationsBefore = 0;
    long locksBefore = 0;
    double phase = 0.0;
};

OSStatus watchCycle(void* refCon, AudioUnitRenderActionFlags*, const AudioTimeStamp* stamp, UInt32,
                    UInt32 frames, AudioBufferList* list) {
    auto& watch = *static_cast<CycleWatch*>(refCon);
    // Counting starts after a few cycles, once the data thread has settled in.
    const int callback = watch.callbacks.load(std::memory_order_relaxed);
    if (callback > 8) {
        watch.allocations.fetch_add(test::allocationsOnThisThread() - watch.allocationsBefore,
                                    std::memory_order_relaxed);
        watch.locks.fetch_add(test::locksOnThisThread() - watch.locksBefore,
                              std::memory_order_relaxed);
        if (stamp->mSampleTime < watch.nextSampleTime) {
            watch.repeatedOrBack.fetch_add(1, std::memory_order_relaxed);
        } else if (stamp->mSampleTime > watch.nextSampleTime) {
            const double skipped = (stamp->mSampleTime - watch.nextSampleTime) / frames;
            // A whole number of cycles, or the stamps are wrong.
            if (skipped == std::floor(skipped)) {
                watch.skippedCycles.fetch_add(static_cast<int>(skipped), std::memory_order_relaxed);
            } else {
                watch.partCycleJumps.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    watch.nextSampleTime = stamp->mSampleTime + frames;
    auto* out = static_cast<float*>(list->mBuffers[0].mData);
    const UInt32 channels = list->mBuffers[0].mNumberChannels;
    for (UInt32 f = 0; f < frames; ++f) {
        watch.phase += 2.0 * std::numbers::pi * 440.0 / kRate;
        for (UInt32 c = 0; c < channels; ++c) {
            out[f * channels + c] = static_cast<float>(0.25 * std::sin(watch.phase));
        }
    }
    watch.allocationsBefore = test::allocationsOnThisThread();
    watch.locksBefore = test::locksOnThisThread();
    watch.callbacks.fetch_add(1, std::memory_order_release);
    return noErr;
}

TEST_F(PipeWireTest, PairStreamsNeitherAllocateNorLock) {
    setenv("VOCARI_AUDIO_DIR", home_.file("audio").c_str(), 1);
    for (const auto& [key, value] : server_->environment()) {
        if (value) {
            setenv(key.c_str(), value->c_str(), 1);
        } else {
            unsetenv(key.c_str());
        }
    }
    const auto loopbacks = loopbackDevices();
    const auto device = std::find_if(loopbacks.begin(), loopbacks.end(),
                                     [](const DeviceInfo& info) { return info.uid == "pipewire"; });
    ASSERT_NE(device, loopbacks.end()) << "the PipeWire device is not listed";
    EXPECT_EQ(device->name, "Vocari phones (PipeWire)");
    EXPECT_EQ(device->outputChannels, 16U);

    AudioComponentDescription description{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                                          kAudioUnitManufacturer_Apple, 0, 0};
    AudioUnit unit = nullptr;
    ASSERT_EQ(AudioComponentInstanceNew(AudioComponentFindNext(nullptr, &description), &unit),
              noErr);
    const AudioDeviceID id = device->id;
    ASSERT_EQ(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_CurrentDevice,
                                   kAudioUnitScope_Global, 0, &id, sizeof id),
              noErr);
    AudioStreamBasicDescription format{};
    format.mSampleRate = kRate;
    format.mFormatID = kAudioFormatLinearPCM;
    format.mFormatFlags = kAudioFormatFlagsNativeFloatPacked;
    format.mBytesPerPacket = format.mBytesPerFrame = 4 * 16;
    format.mFramesPerPacket = 1;
    format.mChannelsPerFrame = 16;
    format.mBitsPerChannel = 32;
    ASSERT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0,
                                   &format, sizeof format),
              noErr);
    CycleWatch watch;
    AURenderCallbackStruct callback{&watchCycle, &watch};
    ASSERT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback,
                                   kAudioUnitScope_Input, 0, &callback, sizeof callback),
              noErr);
    ASSERT_EQ(AudioUnitInitialize(unit), noErr);
    ASSERT_EQ(AudioOutputUnitStart(unit), noErr);
    // A few hundred cycles of 256 frames: some seconds; generous for a loaded machine.
    for (int waited = 0; waited < 30000 && watch.callbacks.load() < 400; waited += 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(AudioOutputUnitStop(unit), noErr);
    const int stoppedAt = watch.callbacks.load(std::memory_order_acquire);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(watch.callbacks.load(), stoppedAt) << "a callback ran after the unit stopped";
    EXPECT_EQ(AudioComponentInstanceDispose(unit), noErr);

    EXPECT_GE(stoppedAt, 400);
    EXPECT_EQ(watch.repeatedOrBack.load(), 0);
    EXPECT_EQ(watch.partCycleJumps.load(), 0) << "a stamp moved by part of a cycle";
    // How many cycles the host's scheduler made the data thread miss depends on the machine's
    // load (4 % of them on a loaded two-core machine: stalls of 11 ms and more, two 5.3 ms
    // cycles each); a device that left out cycles of its own would miss far more.
    EXPECT_LE(watch.skippedCycles.load(), stoppedAt / 8) << "cycles skipped";
    EXPECT_EQ(watch.allocations.load(), 0);
    EXPECT_EQ(watch.locks.load(), 0);
    unsetenv("VOCARI_AUDIO_DIR");
}

}  // namespace
}  // namespace vocari
