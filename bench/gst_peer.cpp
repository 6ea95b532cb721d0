// A peer receiver to compare vocarid with: GStreamer's rtpjitterbuffer, rtpopusdepay and opusdec
// receiving a phone's Opus stream as RTP (vocari-phone --rtp-copy), one jitter buffer per
// latency asked for, all fed the same packets at the same moments through a tee.
//
// Each branch also plays into a device, as vocarid does: a thread of its own calls back every
// 512 frames on absolute deadlines, as the simulated device does (late callbacks run back to
// back, so a host that stood still makes them catch up). A decoded buffer plays at its
// timestamp plus the jitter buffer's latency plus one device period and 2 ms: the least an
// audio sink must add so that a buffer the jitter buffer releases on its deadline, decoded in
// the 2 ms vocarid also leaves itself before a callback, still makes the callback that plays
// it. A buffer that reaches the sink after that callback ran is a dropout, and a run
// of them one underrun, as vocarid counts its own. The branch's buffer is measured as vocarid's
// is: the mean time its decoded audio waits to be played.
//
// At the end it prints each branch's counts, one line per latency:
//   latency=L pushed=P lost=N late=T duplicates=D underruns=U buffer_ms=B
//
//   gst_peer --port P --seconds S --latencies 10,20,40

#include <gst/gst.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int64_t kDevicePeriodNs = 512LL * 1'000'000'000 / 48000;
// What the sink adds to the jitter buffer's latency.
constexpr int64_t kSinkLatencyNs = kDevicePeriodNs + 2'000'000;
// As the simulated device: a callback held up longer than this is skipped, not replayed.
constexpr int64_t kMaxLatenessNs = 200'000'000;

int64_t monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// One decoded buffer as it reached the branch's sink.
struct Arrival {
    int64_t ptsNs;  // running time
    int64_t durationNs;
    int64_t arrivedNs;  // CLOCK_MONOTONIC
};

struct Branch {
    int latencyMs;
    GstElement* jitterBuffer;
    std::mutex mutex;
    std::vector<Arrival> arrivals;
};

// The device's callbacks: when each was due and when it ran, both CLOCK_MONOTONIC.
class Device {
  public:
    void start() {
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        stop_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    int64_t startNs() const { return startNs_; }
    // When the callback that plays the frame due at `playNs` ran: -1 when it was skipped or
    // the device was not running then.
    int64_t ranFor(int64_t playNs) const {
        if (playNs < startNs_) {
            return -1;
        }
        const auto k = static_cast<size_t>((playNs - startNs_) / kDevicePeriodNs);
        return k < ran_.size() ? ran_[k] : -1;
    }

  private:
    void run() {
        startNs_ = monotonicNs();
        for (int64_t k = 0; !stop_.load(); ++k) {
            const int64_t due = startNs_ + k * kDevicePeriodNs;
            const timespec deadline{static_cast<time_t>(due / 1'000'000'000),
                                    static_cast<long>(due % 1'000'000'000)};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) != 0) {
            }
            const int64_t now = monotonicNs();
            if (now - due > kMaxLatenessNs) {
                // Skipped: those frames play as silence, whatever came.
                for (; startNs_ + k * kDevicePeriodNs + kDevicePeriodNs <= now; ++k) {
                    ran_.push_back(-1);
                }
                --k;
                continue;
            }
            ran_.push_back(now);
        }
    }
    std::atomic<bool> stop_{false};
    std::thread thread_;
    int64_t startNs_ = 0;
    std::vector<int64_t> ran_;  // device thread, then read once it has stopped
};

GstPadProbeReturn onDecoded(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* branch = static_cast<Branch*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (buffer != nullptr && GST_BUFFER_PTS_IS_VALID(buffer)) {
        const std::lock_guard<std::mutex> lock(branch->mutex);
        branch->arrivals.push_back({static_cast<int64_t>(GST_BUFFER_PTS(buffer)),
                                    GST_BUFFER_DURATION_IS_VALID(buffer)
                                        ? static_cast<int64_t>(GST_BUFFER_DURATION(buffer))
                                        : 20'000'000,
                                    monotonicNs()});
    }
    return GST_PAD_PROBE_OK;
}

struct Played {
    unsigned underruns = 0;
    double bufferMs = 0.0;
};

// The branch played into the device: underruns, and the mean time its audio waited.
Played playInto(const Branch& branch, const Device& device, int64_t baseTimeNs) {
    Played played;
    bool inRun = false;
    double waited = 0.0;
    double audio = 0.0;
    for (const Arrival& a : branch.arrivals) {
        const int64_t playNs =
            baseTimeNs + a.ptsNs + int64_t{branch.latencyMs} * 1'000'000 + kSinkLatencyNs;
        const int64_t ran = device.ranFor(playNs);
        if (ran < 0) {
            // Not played at all: before or after the device ran, or in callbacks it skipped
            // after the host stood still (vocarid's buffer is not pulled then either).
            continue;
        }
        const bool late = a.arrivedNs > ran;
        if (late && !inRun) {
            ++played.underruns;
        }
        inRun = late;
        if (!late) {
            const auto duration = static_cast<double>(a.durationNs);
            waited += duration * (static_cast<double>(playNs - a.arrivedNs) + duration / 2.0);
            audio += duration;
        }
    }
    played.bufferMs = audio > 0.0 ? waited / audio / 1e6 : 0.0;
    return played;
}

GstElement* make(const char* factory) {
    GstElement* element = gst_element_factory_make(factory, nullptr);
    if (element == nullptr) {
        std::fprintf(stderr,
                     "gst_peer: GStreamer has no \"%s\" (install gstreamer1.0-plugins-good "
                     "and gstreamer1.0-plugins-base)\n",
                     factory);
        std::exit(1);
    }
    return element;
}

guint64 statistic(const GstStructure* stats, const char* name) {
    guint64 value = 0;
    gst_structure_get_uint64(stats, name, &value);
    return value;
}

gboolean quit(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    gst_init(&argc, &argv);
    int port = 6000;
    double seconds = 10;
    std::vector<int> latencies;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--port") == 0) {
            port = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::atof(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--latencies") == 0) {
            for (const char* at = argv[i + 1]; *at != '\0';) {
                char* end = nullptr;
                latencies.push_back(static_cast<int>(std::strtol(at, &end, 10)));
                at = *end == ',' ? end + 1 : end;
                if (end == at && *at != '\0') {
                    break;
                }
            }
        }
    }
    if (latencies.empty()) {
        latencies = {20, 40, 60};
    }

    GstElement* pipeline = gst_pipeline_new("peer");
    GstElement* source = make("udpsrc");
    g_object_set(source, "port", port, nullptr);
    GstCaps* caps = gst_caps_from_string(
        "application/x-rtp,media=audio,clock-rate=48000,encoding-name=OPUS,payload=96");
    g_object_set(source, "caps", caps, nullptr);
    gst_caps_unref(caps);
    GstElement* tee = make("tee");
    gst_bin_add_many(GST_BIN(pipeline), source, tee, nullptr);
    gst_element_link(source, tee);
    std::vector<std::unique_ptr<Branch>> branches;
    for (const int latency : latencies) {
        GstElement* queue = make("queue");
        GstElement* buffer = make("rtpjitterbuffer");
        g_object_set(buffer, "latency", static_cast<guint>(latency), "do-lost", TRUE, nullptr);
        GstElement* depay = make("rtpopusdepay");
        GstElement* decoder = make("opusdec");
        g_object_set(decoder, "plc", TRUE, nullptr);
        GstElement* sink = make("fakesink");
        g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
        gst_bin_add_many(GST_BIN(pipeline), queue, buffer, depay, decoder, sink, nullptr);
        if (!gst_element_link_many(tee, queue, buffer, depay, decoder, sink, nullptr)) {
            std::fprintf(stderr, "gst_peer: cannot link the branch for %d ms\n", latency);
            return 1;
        }
        auto branch = std::make_unique<Branch>();
        branch->latencyMs = latency;
        branch->jitterBuffer = buffer;
        GstPad* pad = gst_element_get_static_pad(sink, "sink");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, onDecoded, branch.get(), nullptr);
        gst_object_unref(pad);
        branches.push_back(std::move(branch));
    }
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        std::fprintf(stderr, "gst_peer: cannot listen on UDP %d\n", port);
        return 1;
    }
    Device device;
    device.start();
    std::printf("gst_peer: listening on UDP %d\n", port);
    std::fflush(stdout);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_timeout_add(static_cast<guint>(seconds * 1000), quit, loop);
    g_main_loop_run(loop);
    device.stop();
    // The pipeline's clock is the system's CLOCK_MONOTONIC: running time plus the base time is
    // a monotonic time.
    const auto baseTime = static_cast<int64_t>(gst_element_get_base_time(pipeline));
    for (const auto& branch : branches) {
        GstStructure* stats = nullptr;
        g_object_get(branch->jitterBuffer, "stats", &stats, nullptr);
        const std::lock_guard<std::mutex> lock(branch->mutex);
        const Played played = playInto(*branch, device, baseTime);
        std::printf(
            "latency=%d pushed=%llu lost=%llu late=%llu duplicates=%llu underruns=%u "
            "buffer_ms=%.2f\n",
            branch->latencyMs, static_cast<unsigned long long>(statistic(stats, "num-pushed")),
            static_cast<unsigned long long>(statistic(stats, "num-lost")),
            static_cast<unsigned long long>(statistic(stats, "num-late")),
            static_cast<unsigned long long>(statistic(stats, "num-duplicates")), played.underruns,
            played.bufferMs);
        gst_structure_free(stats);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    g_main_loop_unref(loop);
    return 0;
}
