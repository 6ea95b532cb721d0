/*
 * Plays the phone sessions' audio through a HAL output unit, on the loopback device
 * chooseLoopbackDevice picks or else on the default output. AudioOut::start picks the device,
 * sizes the slice, builds an OutputRenderer and installs the static render callback, which hands
 * each device callback to that renderer through the AudioOut pointer. The renderer measures the
 * device clock against the host clock and stamps the session table with the render time and
 * period. Between beginRender and endRender it fills the buffer, either straight from a lone
 * session's jitter consumer or by mixing each active session into its channel pair. stop tears the
 * unit down and is called from every failed start step and from the destructor.
 */
#include "audio_out.h"

#include <mach/mach_time.h>

#include <algorithm>
#include <cstring>

#include "session_table.h"

namespace vocari {

namespace {

// The device clock is judged over at least this long before a ratio is believed.
constexpr double kMeasureAfterSeconds = 30.0;

// A buffer with no data pointer is left alone; otherwise its whole byte size is cleared.
void zero(AudioBuffer& buffer) {
    if (buffer.mData != nullptr) {
        std::memset(buffer.mData, 0, buffer.mDataByteSize);
    }
}

// Always sets element 0, and takes the size from the value's type, so structs and scalars pass the
// same way.
template <typename T>
OSStatus setProperty(AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope, const T& value) {
    return AudioUnitSetProperty(unit, id, scope, 0, &value, sizeof value);
}

}  // namespace

OutputRenderer::OutputRenderer(SessionTable* table, double nominalRate, uint32_t channels,
                               uint64_t maxFrames)
    : table_(table),
      nominalRate_(nominalRate),
      channels_(channels),
      maxFrames_(maxFrames),
      scratch_(2 * maxFrames, 0.0f) {
    // Known before the first callback, so a host time can be read even before a full timestamp
    // starts the clock measurement.
    mach_timebase_info_data_t timebase{};
    mach_timebase_info(&timebase);
    // The factor turns host ticks into nanoseconds; for example, a timebase of 125/3 makes each
    // tick about 41.67 ns.
    hostTicksToNs_ = static_cast<double>(timebase.numer) / static_cast<double>(timebase.denom);
}

// The first full timestamp anchors sample and host time, and the anchor is never reset, so each
// later ratio spans the whole time since then. Example: 1,440,480 samples over 30 s against 48000
// Hz gives 48016 / 48000 = 1.00033. A ratio outside 0.99 to 1.01 is dropped, and the last accepted
// one stays published.
void OutputRenderer::measureDeviceClock(const AudioTimeStamp& timestamp) {
    if (!measuring_) {
        firstSampleTime_ = timestamp.mSampleTime;
        firstHostTime_ = timestamp.mHostTime;
        measuring_ = true;
        return;
    }
    const double elapsed =
        hostTicksToNs_ * static_cast<double>(timestamp.mHostTime - firstHostTime_) / 1e9;
    if (elapsed <= kMeasureAfterSeconds) {
        return;
    }
    const double ratio = (timestamp.mSampleTime - firstSampleTime_) / elapsed / nominalRate_;
    if (ratio > 0.99 && ratio < 1.01) {
        measuredRatio_.store(ratio, std::memory_order_relaxed);
        measuredRatioValid_.store(true, std::memory_order_relaxed);
    }
}

// True only when a unit exists, IsRunning reads without error and reports stopped; a failed read
// counts as not lost.
bool AudioOut::deviceLost() const {
    if (unit_ == nullptr) {
        return false;
    }
    UInt32 running = 0;
    UInt32 size = sizeof running;
    return AudioUnitGetProperty(unit_, kAudioOutputUnitProperty_IsRunning, kAudioUnitScope_Global,
                                0, &running, &size) == noErr &&
           running == 0;
}

int64_t OutputRenderer::nowNs(const AudioTimeStamp* timestamp) const {
    // The buffer's host time is CLOCK_MONOTONIC already; reading the clock is the fallback.
    if (timestamp != nullptr && (timestamp->mFlags & kAudioTimeStampHostTimeValid) != 0) {
        // Both branches use the same factor, so stamped and unstamped callbacks give times on one
        // scale.
        return static_cast<int64_t>(hostTicksToNs_ * static_cast<double>(timestamp->mHostTime));
    }
    return static_cast<int64_t>(hostTicksToNs_ * static_cast<double>(mach_absolute_time()));
}

OSStatus OutputRenderer::render(const AudioTimeStamp* timestamp, UInt32 frames,
                                AudioBufferList* buffers) {
    constexpr UInt32 kBothValid = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
    // Measurement needs both times valid, and it runs before any buffer check, so it goes on while
    // the output is being silenced.
    if (timestamp != nullptr && (timestamp->mFlags & kBothValid) == kBothValid) {
        measureDeviceClock(*timestamp);
    }
    if (buffers == nullptr || buffers->mNumberBuffers == 0) {
        return noErr;
    }
    // More than one buffer means non-interleaved output, which this renderer does not fill: every
    // buffer is silenced instead.
    if (buffers->mNumberBuffers > 1) {
        for (UInt32 i = 0; i < buffers->mNumberBuffers; ++i) {
            zero(buffers->mBuffers[i]);
        }
        return noErr;
    }
    AudioBuffer& buffer = buffers->mBuffers[0];
    if (buffer.mData == nullptr) {
        return noErr;
    }
    // The device frames this callback may write: never more than the buffer holds.
    const uint64_t capacityFrames = buffer.mDataByteSize / (sizeof(float) * channels_);
    // A channel count that differs from the format, no table, or a buffer too small for `frames`
    // gives silence rather than a partial write.
    if (buffer.mNumberChannels != channels_ || table_ == nullptr || capacityFrames < frames) {
        zero(buffer);
        return noErr;
    }
    auto* out = static_cast<float*>(buffer.mData);

    table_->lastRenderNs.store(nowNs(timestamp), std::memory_order_relaxed);
    // For example, 512 frames at 48000 Hz give a period of 10,666,666 ns.
    table_->renderPeriodNs.store(static_cast<int64_t>(frames * 1e9 / nominalRate_),
                                 std::memory_order_relaxed);
    // The table is read only inside this bracket during a callback.
    table_->beginRender();
    renderSessions(out, frames);
    table_->endRender();
    return noErr;
}

void OutputRenderer::renderSessions(float* out, UInt32 frames) {
    table_->releaseClosing();

    const double ratio = measuredRatio_.load(std::memory_order_relaxed);
    // An unmeasured ratio, or one outside 0.9 to 1.1, falls back to 1.0, and the jitter consumer
    // is told it is unmeasured.
    const bool measured =
        measuredRatioValid_.load(std::memory_order_relaxed) && ratio > 0.9 && ratio < 1.1;
    const double deviceRatio = measured ? ratio : 1.0;

    // On a two-channel device with exactly one active session, that session pulls straight into
    // the output with no scratch copy or mix; the scan stops at the second active session.
    if (channels_ == 2) {
        Session* only = nullptr;
        int active = 0;
        for (int i = 0; i < SessionTable::kSlots && active < 2; ++i) {
            if (table_->session(i).isActive()) {
                only = &table_->session(i);
                ++active;
            }
        }
        if (active == 1) {
            only->jitter->setDeviceRatio(deviceRatio, measured);
            only->jitter->pull(out, frames);
            return;
        }
    }

    // The mix adds into the output, so it is cleared first; more frames than maxFrames_ would
    // overrun scratch_, so such a callback stays silent.
    std::fill(out, out + static_cast<size_t>(channels_) * frames, 0.0f);
    if (maxFrames_ < frames) {
        return;
    }
    for (int i = 0; i < SessionTable::kSlots; ++i) {
        Session& session = table_->session(i);
        if (!session.isActive()) {
            continue;
        }
        // The session's pair starts at `base` and must fit in the device's width: on 8 channels,
        // base 6 passes and base 7 is skipped.
        const auto base = static_cast<uint32_t>(session.channel.load(std::memory_order_relaxed));
        // Widened: in 32 bits a base just below 2^32 would wrap round, pass and write far
        // outside the buffer.
        if (static_cast<uint64_t>(base) + 2 > channels_) {
            continue;
        }
        session.jitter->setDeviceRatio(deviceRatio, measured);
        // Each session pulls interleaved stereo into scratch_, which is then added into its pair.
        session.jitter->pull(scratch_.data(), frames);
        // Phones that share a pair (a pin can put them there) are mixed, on every width.
        for (UInt32 f = 0; f < frames; ++f) {
            float* frame = out + static_cast<size_t>(f) * channels_ + base;
            frame[0] += scratch_[2 * f];
            frame[1] += scratch_[2 * f + 1];
        }
    }
}

AudioOut::AudioOut(LineSink& out, LineSink& err) : out_(out), err_(err) {}

AudioOut::~AudioOut() {
    stop();
}

// Writes the line to the error sink and returns false, so each start step can return this
// directly.
bool AudioOut::fail(const char* line) {
    err_.write(line);
    // A failed start leaves no unit behind: disposing of it later, from the destructor of an
    // output that outlives the audio system's own state at exit, would free it twice.
    stop();
    return false;
}

bool AudioOut::start(SessionTable* table, double rate, const OutputTarget& target) {
    const auto loopbacks = loopbackDevices();
    AudioObjectID device = kAudioObjectUnknown;
    // A chosen loopback device sets the width from its output channels; otherwise the default
    // output is used at two channels.
    if (const DeviceInfo* chosen = chooseLoopbackDevice(loopbacks, target.uid)) {
        isVirtual_ = true;
        device = chosen->id;
        deviceName_ = chosen->name;
        deviceUid_ = chosen->uid;
        channels_ = chosen->outputChannels;
    } else {
        const AudioObjectPropertyAddress address{kAudioHardwarePropertyDefaultOutputDevice,
                                                 kAudioObjectPropertyScopeGlobal,
                                                 kAudioObjectPropertyElementMain};
        UInt32 size = sizeof device;
        if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size,
                                       &device) != noErr) {
            // A failed read leaves the device unknown, which ends the start just below.
            device = kAudioObjectUnknown;
        }
        isVirtual_ = false;
        channels_ = 2;
        deviceName_ = devices_detail::stringProperty(device, kAudioObjectPropertyName);
        deviceUid_ = devices_detail::stringProperty(device, kAudioDevicePropertyDeviceUID);
    }
    if (device == kAudioObjectUnknown) {
        return fail("no output device\n");
    }

    AudioComponentDescription description{};
    description.componentType = kAudioUnitType_Output;
    description.componentSubType = kAudioUnitSubType_HALOutput;
    description.componentManufacturer = kAudioUnitManufacturer_Apple;
    AudioComponent component = AudioComponentFindNext(nullptr, &description);
    if (component == nullptr) {
        return fail("no HAL output component\n");
    }
    if (AudioComponentInstanceNew(component, &unit_) != noErr) {
        // Cleared so that stop does not dispose of an instance that was never made.
        unit_ = nullptr;
        return fail("AU new failed\n");
    }
    if (setProperty(unit_, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global,
                    device) != noErr) {
        return fail("set current device failed\n");
    }

    const AudioObjectPropertyAddress bufferSize{kAudioDevicePropertyBufferFrameSize,
                                                kAudioObjectPropertyScopeOutput,
                                                kAudioObjectPropertyElementMain};
    UInt32 deviceFrames = 0;
    UInt32 size = sizeof deviceFrames;
    const bool sizeRead =
        AudioObjectGetPropertyData(device, &bufferSize, 0, nullptr, &size, &deviceFrames) == noErr;
    // The device's own buffer frame size when it reads and exceeds kMinMaxFrames, else
    // kMinMaxFrames.
    maxFrames_ = sizeRead && deviceFrames > kMinMaxFrames ? deviceFrames : kMinMaxFrames;
    setProperty(unit_, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global,
                static_cast<UInt32>(maxFrames_));
    // Made before the callback is installed, because render dereferences renderer_.
    renderer_ = std::make_unique<OutputRenderer>(table, rate, channels_, maxFrames_);

    AudioStreamBasicDescription format{};
    format.mSampleRate = rate;
    format.mFormatID = kAudioFormatLinearPCM;
    format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    // Packed interleaved 32-bit floats: 16 channels give 64 bytes per frame.
    format.mBytesPerPacket = 4 * channels_;
    format.mFramesPerPacket = 1;
    format.mBytesPerFrame = 4 * channels_;
    format.mChannelsPerFrame = channels_;
    format.mBitsPerChannel = 32;
    if (setProperty(unit_, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, format) !=
        noErr) {
        return fail("set stream format failed\n");
    }
    // The AudioOut is the reference the static callback casts back to reach renderer_.
    const AURenderCallbackStruct callback{&AudioOut::render, this};
    if (setProperty(unit_, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, callback) !=
        noErr) {
        return fail("set render callback failed\n");
    }
    if (AudioUnitInitialize(unit_) != noErr) {
        return fail("AU init failed\n");
    }
    if (AudioOutputUnitStart(unit_) != noErr) {
        return fail("AU start failed\n");
    }

    // Each phone slot takes one channel pair, so 16 channels give 8 slots.
    printLine(out_, "routing to %s device: \"%s\" @ %.0f Hz, %u channels = %u phone slots\n",
              isVirtual_ ? "VIRTUAL" : "default-output", deviceName_.c_str(), rate, channels_,
              channels_ / 2);
    if (isVirtual_) {
        printLine(out_, "  --> select \"%s\" as the INPUT device in your app to hear the phones\n",
                  deviceName_.c_str());
    } else {
        out_.write(
            "  (no loopback audio device found \u2014 install BlackHole, then apps can select the "
            "phone as a mic)\n");
    }
    return true;
}

void AudioOut::stop() {
    // With no unit it returns at once, so fail and the destructor can both call it in turn.
    if (unit_ == nullptr) {
        return;
    }
    AudioOutputUnitStop(unit_);
    AudioUnitUninitialize(unit_);
    AudioComponentInstanceDispose(unit_);
    unit_ = nullptr;
}

OSStatus AudioOut::render(void* ref, AudioUnitRenderActionFlags*, const AudioTimeStamp* timestamp,
                          UInt32, UInt32 frames, AudioBufferList* buffers) {
    // Action flags and bus number are not used; every callback goes to the one renderer.
    return static_cast<AudioOut*>(ref)->renderer_->render(timestamp, frames, buffers);
}

}  // namespace vocari
