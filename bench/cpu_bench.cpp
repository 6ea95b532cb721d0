// What the daemon costs: vocarid serving eight phones on the 16-channel simulated loopback,
// against a baseline that only decodes the same Opus packets with libopus at the same pace, in
// the same run. CPU time is the daemon's own (from /proc), over a window after start-up; memory
// is its peak resident set.
//
// With --pipewire, it compares instead the daemon playing into the PipeWire device of a
// headless PipeWire of its own against the same on the simulated device, in turns; the
// PipeWire server's own CPU over the window is reported beside it.
//
//   cpu_bench [--seconds N] [--pipewire]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <opus.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio_message.h"
#include "audio_source.h"
#include "audio_test_support.h"
#include "protocol.h"
#include "stage.h"

namespace {

using vocari::bench::peakResidentMiB;
using vocari::bench::Stage;
using vocari::bench::threadCpuSeconds;
using vocari::bench::total;

// Phone count used by the daemon runs and by both baselines.
constexpr int kPhones = 8;

// CPU of this thread only, in seconds, so a baseline counts its own work and not that of child
// processes.
double callingThreadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Decodes, on this thread, the Opus packets the phones send, at the pace they send them, for
// `seconds`; returns the CPU seconds it took.
double decodeBaseline(int frameMs, double seconds) {
    using namespace vocari::phone;
    // Frames per packet at 48 kHz: 20 ms gives 960.
    StreamFormat format;
    format.codec = vocari::protocol::Codec::Opus;
    format.frames = frameMs * 48;
    std::vector<std::vector<std::vector<uint8_t>>> packets(kPhones);
    // 20 ms frames give 1000/20*2 = 100 packets per phone; 10 ms give 200.
    const int perPhone = 1000 / frameMs * 2;  // two seconds of packets, played in a loop
    for (int phone = 0; phone < kPhones; ++phone) {
        std::string error;
        auto maker = AudioMessageMaker::create(
            format, std::make_unique<ToneSource>(440.0 + 110.0 * phone, 0.5, 1), error);
        for (int n = 0; n < perPhone; ++n) {
            std::vector<uint8_t> message;
            maker->make(0, 0, message);
            // The first 28 bytes are the message header, as receiveDecodeBaseline also treats
            // them; the rest is the Opus packet.
            packets[phone].emplace_back(message.begin() + 28, message.end());
        }
    }
    std::vector<OpusDecoder*> decoders;
    for (int phone = 0; phone < kPhones; ++phone) {
        int error = 0;
        // One mono 48 kHz decoder per phone; the error code is not checked.
        decoders.push_back(opus_decoder_create(48000, 1, &error));
    }
    std::vector<float> out(2048);
    // Packet preparation and decoder set-up fall outside the measured CPU.
    const double cpuBefore = callingThreadCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const auto period = std::chrono::milliseconds(frameMs);
    const auto count = static_cast<int>(seconds * 1000 / frameMs);
    for (int n = 0; n < count; ++n) {
        // Absolute deadlines keep the pace: a late wake-up does not push back the ones after it.
        std::this_thread::sleep_until(start + period * (n + 1));
        for (int phone = 0; phone < kPhones; ++phone) {
            // Packets replay in a loop: n = 250 with 100 per phone plays packet 50.
            const auto& packet = packets[phone][static_cast<size_t>(n % perPhone)];
            // The decoder returns samples per channel; less than 1 counts as failure and ends the
            // bench.
            if (opus_decode_float(decoders[phone], packet.data(),
                                  static_cast<opus_int32>(packet.size()), out.data(), 1024,
                                  0) < 1) {
                std::fprintf(stderr, "cpu_bench: a baseline packet did not decode\n");
                std::exit(1);
            }
        }
    }
    const double used = callingThreadCpuSeconds() - cpuBefore;
    for (OpusDecoder* decoder : decoders) {
        opus_decoder_destroy(decoder);
    }
    return used;
}

// What a thread costs that only sleeps to an absolute deadline every `periodNs` for `seconds`:
// the price of one wake-up a device callback on this machine, whatever the work. Returns its
// CPU seconds.
double idleWakeUps(double periodNs, double seconds) {
    const double cpuBefore = callingThreadCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    // A 512-frame period is about 10.67 ms, so 30 s gives 2812 wake-ups.
    const auto count = static_cast<int>(seconds * 1e9 / periodNs);
    for (int n = 1; n <= count; ++n) {
        // Each deadline is computed from n, so rounding does not accumulate over the run.
        std::this_thread::sleep_until(start + std::chrono::nanoseconds(static_cast<int64_t>(
                                                  periodNs * static_cast<double>(n))));
    }
    return callingThreadCpuSeconds() - cpuBefore;
}

// Receives, on this thread, what the phones send to UDP 5555 and decodes every Opus AUDIO
// message, one decoder per sender, for `seconds` after `warmSeconds`: the least any receiver of
// these phones must do. Returns its CPU seconds over the window.
double receiveDecodeBaseline(const std::vector<std::string>& phoneArgs, double warmSeconds,
                             double seconds) {
    // Binds the phone port itself, so this runs while no daemon holds that port.
    const int udp = socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    setsockopt(udp, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(vocari::protocol::kPhonePort);
    if (bind(udp, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        std::fprintf(stderr, "cpu_bench: UDP %d is busy\n", vocari::protocol::kPhonePort);
        std::exit(1);
    }
    // A 250 ms receive timeout lets the loop recheck the clock when nothing arrives.
    const timeval timeout{0, 250000};
    setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // The phones run with a temporary home in an isolated environment, for the warm-up and the
    // window plus one second.
    vocari::test::TempDir home;
    std::vector<std::string> args = {vocari::test::binaryPath("vocari-phone"),
                                     "--code",
                                     "123456",
                                     "--phones",
                                     std::to_string(kPhones),
                                     "--local",
                                     "127.0.0.2",
                                     "--no-time-sync",
                                     "--seconds",
                                     std::to_string(warmSeconds + seconds + 1)};
    args.insert(args.end(), phoneArgs.begin(), phoneArgs.end());
    args.insert(args.end(), {"hello", "stream", "bye"});
    auto phones =
        vocari::test::ChildProcess::start(args, vocari::test::isolatedEnvironment(home.path()));
    std::map<uint32_t, OpusDecoder*> decoders;
    std::vector<uint8_t> buffer(vocari::protocol::kMaxMessageSize);
    std::vector<float> out(2048);
    const auto start = std::chrono::steady_clock::now();
    const auto from = start + std::chrono::duration<double>(warmSeconds);
    const auto until = from + std::chrono::duration<double>(seconds);
    double cpuBefore = -1.0;
    // CPU is sampled at the first pass at or after `from`; packets received during warm-up are
    // decoded but not counted.
    for (auto now = start; now < until; now = std::chrono::steady_clock::now()) {
        if (cpuBefore < 0.0 && now >= from) {
            cpuBefore = callingThreadCpuSeconds();
        }
        sockaddr_in sender{};
        socklen_t length = sizeof sender;
        const ssize_t got = recvfrom(udp, buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&sender), &length);
        // A timeout returns -1 and lands here too, as do datagrams too short to hold a header.
        if (got < 28) {
            continue;
        }
        const std::span<const uint8_t> message(buffer.data(), static_cast<size_t>(got));
        const auto header = vocari::protocol::parseAudioHeader(message);
        if (!header || header->codec != static_cast<uint8_t>(vocari::protocol::Codec::Opus)) {
            continue;
        }
        // One decoder per sender IPv4 address, whatever the port, created on its first Opus
        // message with the header's channel count.
        OpusDecoder*& decoder = decoders[sender.sin_addr.s_addr];
        if (decoder == nullptr) {
            int error = 0;
            decoder = opus_decoder_create(48000, header->channels, &error);
        }
        // Unlike decodeBaseline, a failed decode is reported and the loop carries on.
        if (opus_decode_float(decoder, message.data() + 28, static_cast<opus_int32>(got - 28),
                              out.data(), 1024, 0) < 1) {
            std::fprintf(stderr, "cpu_bench: a received packet did not decode\n");
        }
    }
    const double used = callingThreadCpuSeconds() - cpuBefore;
    phones->waitForExit(10000);
    for (auto& [address, decoder] : decoders) {
        opus_decoder_destroy(decoder);
    }
    close(udp);
    return used;
}

// One daemon run's measurements over the window: total CPU, CPU by thread, peak RSS and underruns.
struct Run {
    double cpuSeconds = 0.0;
    std::map<std::string, double> byThread;
    double peakMiB = 0.0;
    unsigned underruns = 0;
};

// `server`: play into its PipeWire device rather than the simulated one; its processes' CPU
// over the window goes into `serverCpuSeconds`.
Run serve(const std::vector<std::string>& phoneArgs, double warmSeconds, double seconds,
          const vocari::test::PipeWireServer* server = nullptr,
          double* serverCpuSeconds = nullptr) {
    Run run;
    // With a server, the stage plays into its PipeWire device under the server's environment;
    // otherwise into the simulated device. Both use 512.
    auto stage = server != nullptr ? Stage::open(512, "uid=pipewire\nchannel=0\nalign=1\n", 0.0,
                                                 server->environment())
                                   : Stage::open(512);
    if (!stage) {
        std::fprintf(stderr, "cpu_bench: vocarid did not start\n");
        std::exit(1);
    }
    std::vector<std::string> args = {"--phones",  std::to_string(kPhones),
                                     "--local",   "127.0.0.2",
                                     "--seconds", std::to_string(warmSeconds + seconds + 1)};
    args.insert(args.end(), phoneArgs.begin(), phoneArgs.end());
    args.insert(args.end(), {"hello", "stream", "bye"});
    stage->phone(args);
    // Counters are read only after warm-up, so start-up cost stays out of the window.
    std::this_thread::sleep_for(std::chrono::duration<double>(warmSeconds));
    const pid_t pid = stage->daemon().pid();
    // Sums every thread of every server process; 0 without a server.
    const auto serverCpu = [&] {
        double used = 0.0;
        for (const pid_t serverPid : server != nullptr ? server->pids() : std::vector<pid_t>{}) {
            used += total(threadCpuSeconds(serverPid));
        }
        return used;
    };
    const double serverBefore = serverCpu();
    const auto before = threadCpuSeconds(pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    if (serverCpuSeconds != nullptr) {
        *serverCpuSeconds = serverCpu() - serverBefore;
    }
    run.byThread = threadCpuSeconds(pid);
    // Per-thread difference over the window; a thread absent from the first reading counts in
    // full.
    for (auto& [name, used] : run.byThread) {
        used -= before.count(name) != 0 ? before.at(name) : 0.0;
    }
    run.cpuSeconds = total(run.byThread);
    run.peakMiB = peakResidentMiB(pid);
    // The run reports the largest underrun count of any pass, not their sum.
    for (const auto& pass : stage->details()) {
        run.underruns = std::max(run.underruns, pass.detail.underruns);
    }
    // Phones are waited for before the stage goes out of scope at return.
    stage->waitForPhones(20000);
    return run;
}

// The daemon on the simulated device against the same on the PipeWire device, in turns.
int comparePipeWire(double warm, double seconds) {
    vocari::test::TempDir folder;
    std::string why;
    const auto server = vocari::test::PipeWireServer::start(folder.path(), why);
    if (!server) {
        std::fprintf(stderr, "cpu_bench: PipeWire cannot run here: %s\n", why.c_str());
        return 1;
    }
    // Only Opus 20 ms is compared on the two devices.
    const std::vector<std::string> opus = {"--codec", "opus", "--frame-ms", "20"};
    std::printf("%d Opus 20 ms phones, %.0f s measured after %.0f s\n\n", kPhones, seconds, warm);
    std::printf(
        "| device | vocarid CPU | of one core | vocarid / simulated | PipeWire server CPU | "
        "underruns |\n|---|---|---|---|---|---|\n");
    // Each turn runs simulated then PipeWire, giving two pairs of rows.
    for (int turn = 0; turn < 2; ++turn) {
        const Run simulated = serve(opus, warm, seconds);
        double serverUsed = 0.0;
        const Run pipeWire = serve(opus, warm, seconds, server.get(), &serverUsed);
        std::printf("| simulated | %.3f s | %.2f %% | 1.00 | - | %u |\n", simulated.cpuSeconds,
                    100.0 * simulated.cpuSeconds / seconds, simulated.underruns);
        // The ratio is against the simulated run of the same turn.
        std::printf("| PipeWire | %.3f s | %.2f %% | %.2f | %.3f s | %u |\n", pipeWire.cpuSeconds,
                    100.0 * pipeWire.cpuSeconds / seconds,
                    pipeWire.cpuSeconds / simulated.cpuSeconds, serverUsed, pipeWire.underruns);
        std::string threads;
        for (const auto& [name, used] : pipeWire.byThread) {
            char entry[96];
            // CPU in ms per second: 0.3 s over a 30 s window prints 10.0.
            std::snprintf(entry, sizeof entry, " %s %.1f", name.c_str(), 1000.0 * used / seconds);
            threads += entry;
        }
        std::printf("\nPipeWire turn %d, ms of CPU a second by thread:%s\n\n", turn + 1,
                    threads.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 30.0;
    double warm = 5.0;
    bool smoke = false;
    bool pipeWire = false;
    bool usable = true;
    const char* only = nullptr;
    // A flag that needs a value but ends the line falls through to the else branch, and the usage
    // message is printed.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            only = argv[++i];
        } else if (std::strcmp(argv[i], "--pipewire") == 0) {
            pipeWire = true;
        } else if (std::strcmp(argv[i], "--smoke") == 0) {
            // Only that it works: one scenario, a second each.
            smoke = true;
            // --smoke only sets values, so a --seconds given after it wins.
            seconds = 1.0;
            warm = 1.0;
        } else {
            usable = false;
        }
    }
    // !(seconds > 0) also rejects NaN, and the 0 that atof gives for text that is not a number.
    if (!usable || !(seconds > 0.0)) {
        std::fprintf(stderr,
                     "usage: cpu_bench [--seconds N] [--only STREAM-PART] [--smoke] | cpu_bench "
                     "--pipewire [--seconds N]\n");
        return 2;
    }
    // --only and --smoke's scenario choice are ignored here, but smoke's shorter warm-up still
    // applies.
    if (pipeWire) {
        return comparePipeWire(warm, seconds);
    }
    std::printf("%d phones, %.0f s measured after %.0f s, 512-frame device callbacks\n\n", kPhones,
                seconds, warm);
    std::printf(
        "| stream | vocarid CPU | of one core | decode baseline | vocarid / decode | "
        "receive + decode baseline | vocarid / receive + decode | peak RSS | underruns "
        "|\n|---|---|---|---|---|---|---|---|---|\n");
    struct Scenario {
        const char* name;
        std::vector<std::string> args;
        // With 0, both baseline columns and ratios print "-".
        int opusFrameMs;  // 0: no baseline
    };
    // "In step": the eight phones of one vocari-phone send at the same moments, so their
    // datagrams come in bursts; "out of step": spread over each packet's duration, as phones on
    // their own clocks send.
    const Scenario scenarios[] = {
        {"Opus 20 ms", {"--codec", "opus", "--frame-ms", "20"}, 20},
        {"Opus 20 ms, out of step", {"--codec", "opus", "--frame-ms", "20", "--out-of-step"}, 20},
        {"Opus 10 ms", {"--codec", "opus", "--frame-ms", "10"}, 10},
        {"Opus 10 ms, out of step", {"--codec", "opus", "--frame-ms", "10", "--out-of-step"}, 10},
        {"PCM 10 ms", {"--frames", "480"}, 0},
    };
    std::vector<std::string> breakdown;
    for (const Scenario& scenario : scenarios) {
        // Smoke runs only the first scenario. --only matches part of the name: "10 ms" selects
        // three rows.
        if ((smoke && &scenario != scenarios) ||
            (only != nullptr && std::strstr(scenario.name, only) == nullptr)) {
            continue;
        }
        const Run run = serve(scenario.args, warm, seconds);
        char ratio[32] = "-";
        char base[32] = "-";
        char ratio2[32] = "-";
        char base2[32] = "-";
        if (scenario.opusFrameMs > 0) {
            // Both baselines run after the daemon run, each over the same window length.
            const double baseline = decodeBaseline(scenario.opusFrameMs, seconds);
            const double received = receiveDecodeBaseline(scenario.args, warm, seconds);
            // A ratio above 1 means the daemon used more CPU than the baseline.
            std::snprintf(ratio, sizeof ratio, "%.2f", run.cpuSeconds / baseline);
            std::snprintf(base, sizeof base, "%.3f s", baseline);
            std::snprintf(ratio2, sizeof ratio2, "%.2f", run.cpuSeconds / received);
            std::snprintf(base2, sizeof base2, "%.3f s", received);
        }
        std::printf("| %s | %.3f s | %.2f %% | %s | %s | %s | %s | %.1f MiB | %u |\n",
                    scenario.name, run.cpuSeconds, 100.0 * run.cpuSeconds / seconds, base, ratio,
                    base2, ratio2, run.peakMiB, run.underruns);
        std::string threads;
        for (const auto& [name, used] : run.byThread) {
            char part[96];
            std::snprintf(part, sizeof part, "%s%s %.1f ms/s", threads.empty() ? "" : ", ",
                          name.c_str(), 1000.0 * used / seconds);
            threads += part;
        }
        breakdown.push_back(std::string(scenario.name) + ": " + threads);
        // Flushed so each row shows as soon as it is measured.
        std::fflush(stdout);
    }
    std::printf("\nBy thread:\n");
    for (const auto& line : breakdown) {
        std::printf("- %s\n", line.c_str());
    }
    std::printf(
        "\nWake-up floor: a thread that sleeps to a deadline every 512 frames and does nothing "
        "costs %.2f ms of CPU a second here\n",
        1000.0 * idleWakeUps(512 * 1e9 / 48000, seconds) / seconds);
    return 0;
}
