// CWaveform: the board's software waveform monitor and vectorscope. A field
// of the board's video is captured into host memory and drawn over a
// graticule as the composite waveform (0), the vectorscope (1) or the
// component waveform (2), over the whole field (dots that brighten with
// every hit) or over one line (an 8-times interpolated trace drawn with
// lines). One a board, built with the board's engine objects; the export,
// the proc-amp dialog's worker and its window thread all draw through it,
// so a render holds the monitor's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "include/zardll.h"
#include "platform/gdi/gdi.h"

class CBoardConnection;

namespace zarapi {

inline constexpr uint32_t kWaveformDisplays = 3;
inline constexpr uint32_t kWaveformWidth = 284;
inline constexpr uint32_t kWaveformRowBytes = 852;  // 284 pixels of 3 bytes, a multiple of 4
inline constexpr uint32_t kWaveformLineBytes = 1440;  // a captured line: 720 pixels, Cb Y Cr Y
inline constexpr uint32_t kWaveformSamples = 5760;  // a line interpolated 8 times
inline uint32_t WaveformHeight(uint32_t display) { return display == 2 ? 243 : 247; }

// The eleven words of ZAR_WAVEFORM_SETTINGS.
enum WaveformWord : uint32_t {
    kWfLine = 0,
    kWfField = 1,
    kWfZoom = 2,
    kWfCompositeMode = 3,
    kWfComponentMode = 4,
    kWfSetup = 5,
    kWfStart = 6,
    kWfVectorBars100 = 7,
    kWfComponent100 = 8,
    kWfHighlight = 9,
    kWfWholeField = 10,
    kWfWords = 11,
};

// The graticules' bitmap resources of the library's module (registered on
// first use); 'pal' picks the 625-line composite and vector pictures.
uint32_t GraticuleResource(uint32_t display, bool pal);
HINSTANCE GraticuleModule();
// The graticule picture drawn in the 16 colours of the standard palette,
// as a new 32-bit bitmap (the resources are copies of these).
HBITMAP DrawGraticule(uint32_t display, bool pal);

// Row p − 1 of the 8-times interpolator: the 16 weights of inputs k − 7 …
// k + 8 that give sample 8k + p (p = 1 … 7); each row sums to 1.
using InterpolationTable = double[7][16];
const InterpolationTable& WaveformInterpolation();

class CWaveform {
public:
    // Fills 'field' (field lines × 1,440 bytes) with field 1 or 2 of the
    // board's video; false leaves the last field in place.
    using Capture = std::function<bool(uint32_t field, uint8_t* buffer)>;

    // 'shared' keeps the default settings (written here) and the two luma
    // clip flags; 'fieldLines' is 243 or 288.
    CWaveform(ZAR_BOARD_SHARED* shared, uint32_t standard, uint32_t fieldLines);
    ~CWaveform();
    CWaveform(const CWaveform&) = delete;
    CWaveform& operator=(const CWaveform&) = delete;

    // The display's 40-byte image description into the request's header.
    void GetDisplaySettings(const ZAR_WAVEFORM_REQUEST& request) const;
    // Draws the request's display (capturing first when it asks) through
    // the board's still capture. Returns 1.
    int32_t RenderBitmap(CBoardConnection& connection, const ZAR_WAVEFORM_REQUEST& request);
    // The same with the capture supplied.
    int32_t Render(const ZAR_WAVEFORM_REQUEST& request, const Capture& capture);

    uint32_t FieldLines() const { return m_fieldLines; }
    // The brightness curve a whole-field dot applies to a pixel's green.
    uint8_t Brighten(uint8_t green) const { return m_brighten[green]; }

private:
    void Apply(const uint32_t* settings);
    void BuildTables();
    void PrepareLine();
    void DrawComposite();
    void DrawVector();
    void DrawComponent();
    void DrawCompositeLine(HDC dc);
    void DrawVectorLine(HDC dc);
    void DrawComponentLine(HDC dc);
    void Plot(uint32_t offset) { m_bits[offset] = m_brighten[m_bits[offset]]; }

    ZAR_BOARD_SHARED* m_shared;
    const bool m_pal;
    const uint32_t m_fieldLines;
    std::mutex m_lock;

    std::vector<uint8_t> m_field;  // the last captured field
    std::vector<uint8_t> m_graticule[kWaveformDisplays];
    // The work image: a bottom-up 24-bit section as tall as the tallest
    // display, selected into its own memory DC while drawing.
    HBITMAP m_work = nullptr;
    uint8_t* m_bits = nullptr;
    uint32_t m_display = 0;
    uint32_t m_height = 0;

    uint32_t m_settings[kWfWords] = {};
    bool m_tablesBuilt = false;

    // Whole-field tables: offsets into the work image.
    uint8_t m_brighten[256];
    uint32_t m_compositeRow[768];  // by code + 256 (codes −256 … 511)
    uint32_t m_componentLumaRow[256];
    uint32_t m_componentChromaRow[256];
    uint32_t m_column[720];
    uint32_t m_paradeColumn[720];
    std::vector<uint8_t> m_amplitude;   // by (Cr, Cb)
    std::vector<uint8_t> m_excursion;   // by (amplitude, k)
    uint32_t m_vectorColumn[256];
    uint32_t m_vectorRow[2][256];       // by parity and Cr

    // The single line, interpolated 8 times, and what it was made from
    // (the line's bytes, the clip flags): the three displays of a round
    // draw the same line, so it is interpolated once, not once a display.
    std::vector<double> m_y, m_cb, m_cr;
    std::vector<uint8_t> m_lineSource;
    bool m_lineClip[2] = {};
    bool m_linePrepared = false;
    std::vector<double> m_sin, m_cos;  // subcarrier in pixels a chroma code
    // The component traces' rows of a luma and a chroma sample, as the
    // places where each row begins (see StepTable in the source).
    std::vector<uint64_t> m_lumaSteps, m_chromaSteps;
};

// The board's monitor, or null before its board was first opened.
CWaveform* BoardWaveform(uint32_t board);
// Kept by the board's engine objects, which own it.
void SetBoardWaveform(uint32_t board, CWaveform* waveform);

}  // namespace zarapi
