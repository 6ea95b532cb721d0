#include "resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace vocari {
namespace {

// A resampler on its own ring of a ramp: input frame k holds (k, -k), k from 0, so an output
// value is the input position it was read at.
class ResamplerTest : public ::testing::Test {
  protected:
    SampleRing ring;
    LinearResampler resampler;
    float next = 0.0f;

    void writeFrames(uint64_t frames) {
        std::vector<float> block;
        for (uint64_t i = 0; i < frames; ++i, next += 1.0f) {
            block.push_back(next);
            block.push_back(-next);
        }
        ASSERT_EQ(ring.write(block.data(), block.size()), block.size());
    }
};

// Over many callbacks at a step a clock's drift gives, each output lies where the sum of the
// steps says, and the ring gives up exactly the frames read past: the position neither drifts
// nor loses a frame between callbacks or chunks.
TEST_F(ResamplerTest, EveryFrameLiesWhereItsStepsReachAcrossCallbacks) {
    writeFrames(40000);
    resampler.start(ring);
    const double step = 1.0 + 237e-6;
    std::vector<float> out(2 * 500);
    uint64_t made = 0;
    for (int callback = 0; callback < 60; ++callback) {
        ASSERT_EQ(resampler.render(ring, out.data(), 500, step), 500U);
        for (std::size_t i = 0; i < 500; ++i, ++made) {
            const double at = static_cast<double>(made) * step;
            ASSERT_NEAR(out[2 * i], at, 2e-3) << made;
            ASSERT_EQ(out[2 * i + 1], -out[2 * i]);
        }
    }
    // 30000 frames at that step reach input position 30007.11: frames 0 and 1 were the first
    // pair, and 30008 - 2 more have been taken to reach the pair (30007, 30008).
    const auto reached = static_cast<uint64_t>(30000.0 * step);
    EXPECT_EQ(reached, 30007U);
    EXPECT_EQ(ring.readIndex(), 2 * (reached + 2));
    // The step is kept to 2^-32 of a frame: at most half that off for each frame made.
    EXPECT_NEAR(resampler.phase(), 30000.0 * step - static_cast<double>(reached),
                30000.0 * 0x1p-33);
}

// Running dry in a callback's second chunk: everything the ring had is played in order, the
// count says where the input ended, and the frame at that index is there too.
TEST_F(ResamplerTest, RunningDryStopsWhereTheInputEnds) {
    writeFrames(300);
    resampler.start(ring);
    std::vector<float> out(2 * 512, 123.0f);
    const std::size_t played = resampler.render(ring, out.data(), 512, 1.0);
    // The pair (0, 1) and 298 frames more: output 298 is frame 298 and would need frame 299's
    // successor next.
    EXPECT_EQ(played, 298U);
    for (std::size_t i = 0; i <= played; ++i) {
        ASSERT_EQ(out[2 * i], static_cast<float>(i)) << i;
    }
    EXPECT_EQ(ring.depth(), 0U);
}

// Steps outside what usable clocks give are held to the bound, and one that is not a number
// plays 1:1, so the position stays a position.
TEST_F(ResamplerTest, StepsBeyondAnyClockAreBounded) {
    writeFrames(8000);
    resampler.start(ring);
    std::vector<float> out(2 * 600);
    ASSERT_EQ(resampler.render(ring, out.data(), 600, 10.0), 600U);
    EXPECT_EQ(out[2 * 599], 599.0f * static_cast<float>(LinearResampler::kMaxStep));
    const float from = 600.0f * static_cast<float>(LinearResampler::kMaxStep);
    ASSERT_EQ(resampler.render(ring, out.data(), 300, std::numeric_limits<double>::quiet_NaN()),
              300U);
    EXPECT_EQ(out[0], from);
    EXPECT_EQ(out[2 * 299], from + 299.0f);
    ASSERT_EQ(resampler.render(ring, out.data(), 300, 0.5), 300U);
    EXPECT_EQ(out[2 * 299], from + 300.0f + 149.5f);
}

}  // namespace
}  // namespace vocari
