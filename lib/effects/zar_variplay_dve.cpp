/*
 * Puts the board's DVE into a known resting state for vari-speed play and fills the caller's table
 * with position-register words, one row for each of three levels and two field parities.
 * RestoreDveAfterVariPlay puts back only the perspective and the 2-D filter.
 */
#include "zar_variplay_dve.h"

#include <cstring>

#include "zar_connection.h"
#include "zar_dve_position_nodes.h"
#include "zar_dve_settings.h"

namespace {

bool IsPal(const CBoardConnection& c) { return c.m_pShared && c.m_pShared->Standard == 625; }

// The perspective at rest: unit scale on the three axes and the view.
ZAR_DVE_PERSPECTIVE RestingPerspective()
{
    ZAR_DVE_PERSPECTIVE perspective{};
    double defaults[16] = {};
    defaults[6] = defaults[7] = defaults[8] = defaults[11] = 1.0;
    std::memcpy(&perspective, defaults, sizeof perspective);
    return perspective;
}

}  // namespace

void ResetDveForVariPlay(CBoardConnection& c, uint32_t index, bool half, uint32_t (&images)[6][13])
{
    // Each image row must hold exactly one set of position words, so the copy below fills one row
    // and no more.
    static_assert(sizeof images[0] == kDvePositionWords * sizeof(uint32_t));
    ZAR_DVE_WARP warp{};
    dve::SetWarp(c, &warp);
    ZAR_DVE_TRAIL_SHADOW trail{};
    trail.Words[0] = 255;
    dve::SetTrailShadow(c, &trail);
    ZAR_DVE_KEY key{};
    // Only index 1 sets this key word.
    key.Words[1] = index == 1 ? 1 : 0;
    key.Words[4] = 255;
    dve::SetKey(c, &key);
    ZAR_DVE_CROPPING cropping{};
    cropping.Words[0] = 1;
    dve::SetCropping(c, &cropping);
    ZAR_DVE_BORDER border{};
    dve::SetBorder(c, &border);
    ZAR_DVE_PIXEL_EFFECT pixel{};
    dve::SetPixelEffect(c, &pixel);
    ZAR_DVE_FREEZE freeze{};
    freeze.Words[2] = 4;
    dve::SetFreeze(c, &freeze);
    ZAR_DVE_PERSPECTIVE perspective = RestingPerspective();
    dve::SetPerspective(c, &perspective);
    ZAR_DVE_2D_FILTER filter{{1, 16, 8}};
    dve::Set2DFilter(c, &filter);

    BuildVariSpeedNodeTables(c);  // once a standard
    // With 'half' set the levels are −0.5, 0 and 0.5; otherwise they are 0, 0 and 1.
    const double levels[3] = {half ? -0.5 : 0.0, 0.0, half ? 0.5 : 1.0};
    for (uint32_t level = 0; level < 3; ++level)
        for (uint32_t parity = 0; parity < 2; ++parity) {
            uint32_t words[kDvePositionWords] = {};
            LookupVariSpeedWords(IsPal(c), parity, levels[level], words);
            // Rows are ordered level first, then parity: level 2 with parity 1 lands in row 5.
            std::memcpy(images[level * 2 + parity], words, sizeof words);
        }
}

void RestoreDveAfterVariPlay(CBoardConnection& c)
{
    ZAR_DVE_PERSPECTIVE perspective = RestingPerspective();
    dve::SetPerspective(c, &perspective);
    ZAR_DVE_2D_FILTER filter{{1, 16, 8}};
    dve::Set2DFilter(c, &filter);
}
