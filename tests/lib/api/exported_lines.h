// Reading an exported frame against the input it came from: which frame of
// a moving input, and which of that frame's two fields, the picture's lines
// of one parity show. The reading takes the exported bytes as a program
// gets them (UYVY top-down, or 24-bit BGR bottom-up) and the input's own
// fields; it shares no code with the capture.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/video_io.h"

struct LinesMatch {
    int frame = -1;
    int fieldParity = -1;
    double difference = 1e9;  // mean luma difference, 0-255
};

// 'lineParity' 0: the picture's lines 0, 2, 4 ... (its top line first).
inline LinesMatch MatchPictureLines(const sim::VideoFeed& feed, int patternFrames, const std::vector<uint8_t>& image,
                                    uint32_t lines, uint32_t stride, bool uyvy, int lineParity)
{
    constexpr int W = sim::VideoGeometry::kWidth;
    LinesMatch best;
    for (int k = 0; k < patternFrames; ++k)
        for (int fieldParity : {0, 1}) {
            const sim::VideoField& field = feed.Field(uint64_t(2 * k + fieldParity));
            double sum = 0;
            int count = 0;
            for (uint32_t y = 4; 2 * y + 1 < lines && int(y) < field.Lines(); y += 9) {
                const uint32_t pictureLine = 2 * y + uint32_t(lineParity);
                const uint8_t* row = image.data() + size_t(uyvy ? pictureLine : lines - 1 - pictureLine) * stride;
                for (int x = 0; x < W; x += 3, ++count) {
                    // Studio-range luma from UYVY; from BGR the full-range
                    // luma the studio value becomes.
                    int source = field.Y()[y * W + x];
                    int shown = row[2 * x + 1];
                    if (!uyvy) {
                        source = std::clamp((source - 16) * 255 / 219, 0, 255);
                        shown = (row[3 * x] * 29 + row[3 * x + 1] * 150 + row[3 * x + 2] * 77) / 256;
                    }
                    sum += std::abs(shown - source);
                }
            }
            if (count > 0 && sum / count < best.difference) best = {k, fieldParity, sum / count};
        }
    return best;
}

// Every exported frame is one frame of the moving input, woven as the
// board's output weaves a frame (its parity-0 field on the picture's even
// lines), and each frame is the input's next.
inline void ExpectOneInputFrameEach(const sim::VideoFeed& feed, int patternFrames,
                                    const std::vector<std::vector<uint8_t>>& frames, uint32_t lines, uint32_t stride,
                                    bool uyvy)
{
    int previous = -1;
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("exported frame " + std::to_string(i));
        LinesMatch of[2];
        for (int lineParity : {0, 1}) {
            of[lineParity] = MatchPictureLines(feed, patternFrames, frames[i], lines, stride, uyvy, lineParity);
            EXPECT_LT(of[lineParity].difference, 3.0) << "lines of parity " << lineParity;
            EXPECT_EQ(of[lineParity].fieldParity, lineParity) << "lines of parity " << lineParity;
        }
        EXPECT_EQ(of[0].frame, of[1].frame) << "the frame's two fields come from two frames of the input";
        if (previous >= 0) {
            EXPECT_EQ(of[0].frame, (previous + 1) % patternFrames);
        }
        previous = of[0].frame;
    }
}
