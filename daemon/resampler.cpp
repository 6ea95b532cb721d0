#include "resampler.h"

#include <algorithm>
#include <cmath>

namespace vocari {

void LinearResampler::start(SampleRing& ring) {
    reset();
    ring.takeFrames(scratch_, 1);
    ring.takeFrames(scratch_ + 2, 1);
}

std::size_t LinearResampler::render(SampleRing& ring, float* out, std::size_t frames, double step) {
    const double bounded = std::isfinite(step) ? std::clamp(step, 0.0, kMaxStep) : 1.0;
    const auto stepFixed = static_cast<uint64_t>(std::llround(bounded * 0x1p32));
    std::size_t done = 0;
    while (done < frames) {
        const std::size_t chunk = std::min(frames - done, kChunkFrames);
        // The position after the chunk's last frame, counted from the current pair's first.
        const uint64_t end = phase_ + chunk * stepFixed;
        const auto owed = static_cast<std::size_t>(end >> 32);
        const std::size_t taken = owed == 0 ? 0 : ring.takeFrames(scratch_ + 4, owed);
        // Frame i lies at phase_ + i * step, between input frames k and k + 1 of the scratch.
        // With the ring short, the chunk stops at the first frame whose successor would need
        // input that is not there.
        std::size_t playable = chunk;
        if (taken < owed) {
            playable = 0;
            while (((phase_ + (playable + 1) * stepFixed) >> 32) <= taken) {
                ++playable;
            }
        }
        const std::size_t last = std::min(playable + 1, chunk);
        float* to = out + 2 * done;
        uint64_t at = phase_;
        for (std::size_t i = 0; i < last; ++i, at += stepFixed) {
            const float* pair = scratch_ + 2 * (at >> 32);
            const float weight = static_cast<float>(static_cast<uint32_t>(at)) * 0x1p-32f;
            to[2 * i] = pair[0] + (pair[2] - pair[0]) * weight;
            to[2 * i + 1] = pair[1] + (pair[3] - pair[1]) * weight;
        }
        if (playable < chunk) {
            return done + playable;
        }
        // The next chunk carries on from the pair the last step reached.
        float reached[4];
        std::copy_n(scratch_ + 2 * owed, 4, reached);
        std::copy_n(reached, 4, scratch_);
        phase_ = static_cast<uint32_t>(end);
        done += chunk;
    }
    return frames;
}

void LinearResampler::reset() {
    phase_ = 0;
    std::fill(scratch_, scratch_ + 4, 0.0f);
}

}  // namespace vocari
