// The waveform monitor and vectorscope: tables, capture, the whole-field
// dot displays and the interpolated single-line traces.

#include "zar_waveform.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__i386__)
#include <emmintrin.h>
#endif

#include "platform/user/user.h"
#include "zar_connection.h"
#include "zar_still_capture.h"

namespace zarapi {

namespace {

// The colour subcarrier's weights of a chroma code (U and V).
constexpr double kUWeight = 0.0038999827356545184;
constexpr double kVWeight = 0.00548907852379063;
constexpr double kSetupGain = 0.925;
constexpr double kPixelsPerIre = 1.4;  // 100 IRE is 140 pixels
constexpr int kLowestY = -46, kHighestY = 193;
constexpr double kVectorGain = 210.9;
constexpr uint32_t kZoom[6] = {1, 2, 5, 10, 25, 50};
constexpr double kParadeShare = 0.31666635;
constexpr double kPi = 3.14159265358979323846;

constexpr uint32_t kChromaSamples = kWaveformSamples / 2;

int Round(double v) { return int(std::lround(v)); }
int Clamp(int v, int lo, int hi) { return std::min(std::max(v, lo), hi); }
// The traces' rounding: a half always up, then towards zero.
int TraceRound(double v) { return int(v + 0.4999999999); }

// Pixels above 0 IRE of a luma code.
double LumaPixels(double code, bool setup)
{
    return setup ? (code + 1.7567) * kSetupGain * 140.0 / 219.0 : (code - 16.0) * 140.0 / 219.0;
}

double Sinc(double x) { return x == 0 ? 1.0 : std::sin(kPi * x) / (kPi * x); }

// The zeroth-order modified Bessel function, for the Kaiser window.
double BesselI0(double x)
{
    double sum = 1, term = 1;
    for (int k = 1; k < 30; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
    }
    return sum;
}

// A Kaiser-windowed sinc (beta 5.1, half-width 8.25 inputs) normalised to
// sum 1; the half-way phase is kept as it has always been, and the first
// phase's two nearest taps too.
InterpolationTable& BuildInterpolation(InterpolationTable& t)
{
    constexpr double kBeta = 5.1, kHalf = 8.25;
    for (int p = 1; p <= 7; ++p) {
        double sum = 0;
        for (int j = 0; j < 16; ++j) {
            const double d = (j - 7) - p / 8.0;
            const double w = BesselI0(kBeta * std::sqrt(std::max(0.0, 1 - (d / kHalf) * (d / kHalf)))) / BesselI0(kBeta);
            t[p - 1][j] = Sinc(d) * w;
            sum += t[p - 1][j];
        }
        for (double& c : t[p - 1]) c /= sum;
    }
    static const double kHalfway[16] = {-0.00405, 0.00938,  -0.01864, 0.03448,  -0.05938, 0.10316,
                                        -0.19677, 0.63180,  0.63180,  -0.19677, 0.10316,  -0.05938,
                                        0.03448,  -0.01864, 0.00938,  -0.00405};
    std::copy(std::begin(kHalfway), std::end(kHalfway), t[3]);
    // Its five-place taps sum to 0.99996: the rest goes to the two middle
    // ones, so a flat line stays flat.
    t[3][7] += 0.00002;
    t[3][8] += 0.00002;
    // Phase 1: its two nearest taps fixed, the others scaled to keep the sum.
    double rest = 0;
    for (int j = 0; j < 16; ++j)
        if (j != 7 && j != 8) rest += t[0][j];
    const double scale = (1.0 - 0.97441 - 0.13591) / rest;
    for (int j = 0; j < 16; ++j)
        if (j != 7 && j != 8) t[0][j] *= scale;
    t[0][7] = 0.97441;
    t[0][8] = 0.13591;
    return t;
}

#if defined(__i386__) && defined(__FLT_EVAL_METHOD__) && __FLT_EVAL_METHOD__ == 2
// Where doubles are worked on the x87 (the i386 build), a sample's products
// and sums round as the thread's control word says. The system's threads
// run with the NT word (53-bit precision, round to nearest), under which
// each product and each addition rounds to a double just as SSE2's double
// arithmetic does (no value here comes near the doubles' exponent limits,
// where the x87's wider exponent would tell). With that word the sums are
// taken in SSE2 registers from a table of the products, bit for bit the
// x87's: an emulator runs an SSE2 addition through one of its floating-point
// routines, where the x87 took a multiplication and an addition through its
// slower 80-bit ones. Under any other word the x87 works the sums as before.
inline double Tap16(int p, const uint8_t* codes)
{
    const double* w = WaveformInterpolation()[p];
    long double v = 0;
    for (int j = 0; j < 16; ++j) v += static_cast<long double>(w[j]) * codes[j];
    return double(v);
}

struct DoubleProducts {
    double of[7][16][256];
};

__attribute__((target("sse2"))) void FillProducts(DoubleProducts& products)
{
    const InterpolationTable& t = WaveformInterpolation();
    for (int p = 0; p < 7; ++p)
        for (int j = 0; j < 16; ++j)
            for (int c = 0; c < 256; ++c)
                products.of[p][j][c] = _mm_cvtsd_f64(_mm_mul_sd(_mm_set_sd(t[p][j]), _mm_set_sd(double(c))));
}

const DoubleProducts& Products()
{
    static const DoubleProducts* products = [] {
        auto* made = new DoubleProducts;
        FillProducts(*made);
        return made;
    }();
    return *products;
}

__attribute__((target("sse2"))) unsigned SseControlWord() { return _mm_getcsr(); }

// True when the x87 rounds as the SSE2 unit does: 53-bit precision and
// both to nearest.
bool SumsInDoubles()
{
    static const bool sse2 = __builtin_cpu_supports("sse2");
    if (!sse2) return false;
    uint16_t word = 0;
    __asm__ volatile("fnstcw %0" : "=m"(word));
    return (word & 0x0F00) == 0x0200 && (SseControlWord() & 0x6000) == 0;
}

// The seven phases of 'count' codes (padded as below) in SSE2 registers.
__attribute__((target("sse2"))) void InterpolateInDoubles(const uint8_t* padded, uint32_t count, double* out)
{
    const DoubleProducts& products = Products();
    for (uint32_t k = 0; k < count; ++k) {
        out[8 * k] = padded[k + 7];
        for (int p = 0; p < 7; ++p) {
            const double(*row)[256] = products.of[p];
            __m128d v = _mm_setzero_pd();
            for (int j = 0; j < 16; ++j) v = _mm_add_sd(v, _mm_load_sd(&row[j][padded[k + j]]));
            _mm_store_sd(&out[8 * k + 1 + p], v);
        }
    }
}
#else
inline double Tap16(int p, const uint8_t* codes)
{
    const double* w = WaveformInterpolation()[p];
    double v = 0;
    for (int j = 0; j < 16; ++j) v += w[j] * codes[j];
    return v;
}

bool SumsInDoubles() { return false; }
void InterpolateInDoubles(const uint8_t*, uint32_t, double*) {}
#endif

// 'count' codes interpolated 8 times into 'out' (8 × count samples). The
// line's ends repeat outwards, seven before and eight after, so each
// output's sixteen taps read straight on without a bound check.
void Interpolate(const uint8_t* in, uint32_t count, double* out)
{
    uint8_t padded[kWaveformSamples / 8 + 15];
    if (count == 0 || count > kWaveformSamples / 8) return;
    for (int i = 0; i < int(count) + 15; ++i) padded[i] = in[Clamp(i - 7, 0, int(count) - 1)];
    if (SumsInDoubles()) {
        InterpolateInDoubles(padded, count, out);
        return;
    }
    for (uint32_t k = 0; k < count; ++k) {
        out[8 * k] = in[k];
        for (int p = 1; p <= 7; ++p) out[8 * k + p] = Tap16(p - 1, padded + k);
    }
}

// The graticule as 24-bit bottom-up rows; plain grey when its picture is
// missing, so the traces still show.
std::vector<uint8_t> LoadGraticule(uint32_t display, bool pal)
{
    const uint32_t height = WaveformHeight(display);
    std::vector<uint8_t> rows(kWaveformRowBytes * height, 0xC0);
    HBITMAP picture = LoadBitmapA(GraticuleModule(), MAKEINTRESOURCEA(GraticuleResource(display, pal)));
    if (!picture) return rows;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = LONG(kWaveformWidth);
    info.bmiHeader.biHeight = LONG(height);
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    void* bits = nullptr;
    HBITMAP section = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HDC from = CreateCompatibleDC(nullptr), to = CreateCompatibleDC(nullptr);
    if (section && from && to) {
        HGDIOBJ a = SelectObject(from, picture), b = SelectObject(to, section);
        BitBlt(to, 0, 0, int(kWaveformWidth), int(height), from, 0, 0, SRCCOPY);
        GdiFlush();
        std::memcpy(rows.data(), bits, rows.size());
        SelectObject(from, a);
        SelectObject(to, b);
    }
    if (from) DeleteDC(from);
    if (to) DeleteDC(to);
    if (section) DeleteObject(section);
    DeleteObject(picture);
    return rows;
}

// A double's bit pattern as a number that sorts as the doubles do.
uint64_t OrderKey(double v)
{
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits >> 63 ? ~bits : bits | (uint64_t(1) << 63);
}

double FromOrderKey(uint64_t key)
{
    const uint64_t bits = key >> 63 ? key & ~(uint64_t(1) << 63) : ~key;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// A rising map of a sample to a whole row, 'lowest' to 'highest', kept as
// the order keys where each row after the lowest begins: found once by
// bisecting the doubles with the map itself, so a look-up gives exactly
// the map's row, with integer comparisons in place of the floating-point
// scale and rounding of every sample.
template <typename Map>
std::vector<uint64_t> StepTable(Map map, int lowest, int highest)
{
    constexpr double kReach = 65536.0;  // far beyond any interpolated code
    std::vector<uint64_t> steps;
    uint64_t from = OrderKey(-kReach);
    const uint64_t to = OrderKey(kReach);
    for (int row = lowest + 1; row <= highest; ++row) {
        // The least key in [from, to] whose row is at least 'row'.
        uint64_t lo = from, hi = to;
        while (lo < hi) {
            const uint64_t mid = lo + (hi - lo) / 2;
            if (map(FromOrderKey(mid)) >= row) hi = mid;
            else lo = mid + 1;
        }
        steps.push_back(lo);
        from = lo;
    }
    return steps;
}

int StepRow(const std::vector<uint64_t>& steps, int lowest, double v)
{
    return lowest + int(std::upper_bound(steps.begin(), steps.end(), OrderKey(v)) - steps.begin());
}

// The component traces' rows of a luma and a chroma sample.
int ComponentLumaRow(double y) { return Clamp(Round((y - 16) * 140.0 / 219.0), kLowestY, kHighestY); }
int ComponentChromaRow(double c, double range) { return Clamp(Round((c - 128) * 70.0 / range), -112, 112); }

std::mutex boardsLock;
CWaveform* boards[ZAR_DLL_MAX_BOARDS] = {};

}  // namespace

const InterpolationTable& WaveformInterpolation()
{
    static InterpolationTable table;
    static const InterpolationTable& built = BuildInterpolation(table);
    return built;
}

CWaveform* BoardWaveform(uint32_t board)
{
    std::lock_guard guard(boardsLock);
    return board < ZAR_DLL_MAX_BOARDS ? boards[board] : nullptr;
}

void SetBoardWaveform(uint32_t board, CWaveform* waveform)
{
    std::lock_guard guard(boardsLock);
    if (board < ZAR_DLL_MAX_BOARDS) boards[board] = waveform;
}

CWaveform::CWaveform(ZAR_BOARD_SHARED* shared, uint32_t standard, uint32_t fieldLines)
    : m_shared(shared), m_pal(standard == 625), m_fieldLines(fieldLines),
      m_field(size_t(fieldLines) * kWaveformLineBytes), m_amplitude(256 * 256), m_excursion(256 * 64),
      m_y(kWaveformSamples), m_cb(kChromaSamples), m_cr(kChromaSamples), m_sin(kWaveformSamples),
      m_cos(kWaveformSamples)
{
    for (uint32_t d = 0; d < kWaveformDisplays; ++d) m_graticule[d] = LoadGraticule(d, m_pal);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = LONG(kWaveformWidth);
    info.bmiHeader.biHeight = LONG(WaveformHeight(0));
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    void* bits = nullptr;
    m_work = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    m_bits = static_cast<uint8_t*>(bits);
    // Until the first capture the field is black.
    for (size_t i = 0; i < m_field.size(); i += 2) {
        m_field[i] = 128;
        m_field[i + 1] = 16;
    }
    static const uint32_t kDefaults[kWfWords] = {40, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    if (m_shared) std::memcpy(m_shared->WaveformDefaults, kDefaults, sizeof kDefaults);
    Apply(kDefaults);
    PrepareLine();
}

CWaveform::~CWaveform()
{
    if (m_work) DeleteObject(m_work);
}

void CWaveform::GetDisplaySettings(const ZAR_WAVEFORM_REQUEST& request) const
{
    const uint32_t height = WaveformHeight(request.Display);
    BITMAPINFOHEADER h{};
    h.biSize = sizeof h;
    h.biWidth = LONG(kWaveformWidth);
    h.biHeight = LONG(height);
    h.biPlanes = 1;
    h.biBitCount = 24;
    h.biCompression = BI_RGB;
    h.biSizeImage = kWaveformRowBytes * height;
    std::memcpy(reinterpret_cast<void*>(uintptr_t(request.BitmapHeader)), &h, sizeof h);
}

int32_t CWaveform::RenderBitmap(CBoardConnection& connection, const ZAR_WAVEFORM_REQUEST& request)
{
    return Render(request, [&](uint32_t field, uint8_t* buffer) {
        ZAR_HPS_CAPTURE_IMAGE r{};
        r.Command = ZAR_HPS_CAPTURE_STILL;
        r.Source = field;
        r.PixelFormat = ZAR_HPS_FORMAT_UYVY;
        r.Width = 720;
        r.Height = m_fieldLines;
        r.Contrast = 64;
        r.Brightness = 128;
        r.Saturation = 64;
        r.ImageBuffer = uint32_t(uintptr_t(buffer));
        return HpsCaptureImage(connection, &r, 0) == ZAR_OK;
    });
}

int32_t CWaveform::Render(const ZAR_WAVEFORM_REQUEST& request, const Capture& capture)
{
    std::lock_guard guard(m_lock);
    const uint32_t* settings = request.Settings != 0 ? reinterpret_cast<const uint32_t*>(uintptr_t(request.Settings))
                                                     : m_shared ? m_shared->WaveformDefaults
                                                                : m_settings;
    uint32_t words[kWfWords];
    std::memcpy(words, settings, sizeof words);
    Apply(words);
    // A failed capture leaves the last field, which is drawn again.
    if (request.CaptureFirst != 0) capture(m_settings[kWfField] != 0 ? 2 : 1, m_field.data());
    const bool wholeField = m_settings[kWfWholeField] != 0;
    if (!wholeField) PrepareLine();
    GetDisplaySettings(request);

    m_display = request.Display;
    m_height = WaveformHeight(m_display);
    // The work section is as tall as the tallest display; a shorter one
    // uses its bottom rows, which are the picture's first in memory.
    const std::vector<uint8_t>& graticule = m_graticule[m_display];
    if (wholeField) {
        // The whole-field dots sit one row above the single-line traces (the
        // two modes' row formulas differ by one): the scale moves up a row
        // with them, its bottom row kept.
        std::memcpy(m_bits + kWaveformRowBytes, graticule.data(), graticule.size() - kWaveformRowBytes);
        std::memcpy(m_bits, graticule.data(), kWaveformRowBytes);
    } else {
        std::memcpy(m_bits, graticule.data(), graticule.size());
    }
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, m_work);
    // Window rows run top-down over the whole section: shift to the display's.
    const int top = int(WaveformHeight(0) - m_height);
    SetViewportOrgEx(dc, 0, top, nullptr);
    if (wholeField) {
        GdiFlush();
        if (m_display == 0) DrawComposite();
        else if (m_display == 1) DrawVector();
        else DrawComponent();
    } else {
        HPEN pen = CreatePen(PS_SOLID, 1, RGB(0, 255, 0));
        HGDIOBJ oldPen = SelectObject(dc, pen);
        if (m_display == 0) DrawCompositeLine(dc);
        else if (m_display == 1) DrawVectorLine(dc);
        else DrawComponentLine(dc);
        SelectObject(dc, oldPen);
        DeleteObject(pen);
        GdiFlush();
    }
    if (request.DrawInWindow != 0 && request.Window != 0) {
        HWND window = reinterpret_cast<HWND>(uintptr_t(request.Window));
        HDC target = GetDC(window);
        if (target) {
            SetViewportOrgEx(dc, 0, 0, nullptr);
            BitBlt(target, 0, 0, int(kWaveformWidth), int(m_height), dc, 0, top, SRCCOPY);
            ReleaseDC(window, target);
        }
    }
    SelectObject(dc, old);
    DeleteDC(dc);
    if (request.Bitmap != 0)
        std::memcpy(reinterpret_cast<void*>(uintptr_t(request.Bitmap)), m_bits, kWaveformRowBytes * m_height);
    return 1;
}

void CWaveform::Apply(const uint32_t* settings)
{
    const bool rebuild = !m_tablesBuilt || settings[kWfSetup] != m_settings[kWfSetup] ||
                         settings[kWfVectorBars100] != m_settings[kWfVectorBars100] ||
                         settings[kWfComponent100] != m_settings[kWfComponent100];
    std::memcpy(m_settings, settings, sizeof m_settings);
    if (rebuild) BuildTables();
}

void CWaveform::BuildTables()
{
    const bool setup = m_settings[kWfSetup] == 1;
    const double v = m_settings[kWfVectorBars100] == 1 ? 0.75 : 1.0;
    const double chromaRange = m_settings[kWfComponent100] == 1 ? 112.0 : 84.0;
    for (int j = 0; j < 256; ++j)
        m_brighten[j] = uint8_t(Round(255.0 * std::pow(std::min(j + 1, 255) / 255.0, 0.67)));

    // Rows counted from the bottom of the section, which is the bottom row
    // of every display.
    const uint32_t composite = WaveformHeight(0), component = WaveformHeight(2);
    for (int c = -256; c < 512; ++c) {
        const int y = Clamp(Round(LumaPixels(c, setup)), kLowestY, kHighestY);
        m_compositeRow[c + 256] = uint32_t(Clamp(y + int(composite) - 196, 0, int(composite) - 1)) * kWaveformRowBytes;
    }
    for (int c = 0; c < 256; ++c) {
        const int y = Clamp(Round(LumaPixels(c, false)), kLowestY, kHighestY);
        m_componentLumaRow[c] = uint32_t(Clamp(y + int(component) - 191, 0, int(component) - 1)) * kWaveformRowBytes;
        const int chroma = 70 + Clamp(Round((c - 128) * 70.0 / chromaRange), -112, 112);
        m_componentChromaRow[c] =
            uint32_t(Clamp(chroma + int(component) - 191, 0, int(component) - 1)) * kWaveformRowBytes;
    }
    for (uint32_t x = 0; x < 720; ++x) {
        m_column[x] = (31 + uint32_t(Round(x * 240.0 / 719.0))) * 3 + 1;
        m_paradeColumn[x] = (31 + uint32_t(Round(x * 76.0 / 719.0))) * 3 + 1;
    }
    // Chroma amplitude in code units by (Cr, Cb), and its excursion by k.
    const double gain = setup ? kSetupGain : 1.0;
    for (int cr = 0; cr < 256; ++cr)
        for (int cb = 0; cb < 256; ++cb) {
            const double u = (cb - 128) * kUWeight * 219 * gain, w = (cr - 128) * kVWeight * 219 * gain;
            m_amplitude[size_t(cr) * 256 + size_t(cb)] = uint8_t(std::min(255, Round(std::sqrt(u * u + w * w))));
        }
    for (int a = 0; a < 256; ++a)
        for (int k = 0; k < 64; ++k) m_excursion[size_t(a) * 64 + size_t(k)] = uint8_t(Round(a * (k + 1) / 64.0));
    for (int c = 0; c < 256; ++c) {
        m_vectorColumn[c] = uint32_t(Clamp(Round(0.5 * kVectorGain * kUWeight * v * (2 * (c - 128))) + 141, 21, 261)) * 3 + 1;
        for (int p = 0; p < 2; ++p)
            m_vectorRow[p][c] = uint32_t(Clamp(Round(0.5 * kVectorGain * kVWeight * v * (2 * (c - 128) + p)) +
                                                   int(composite) - 123,
                                               3, 243)) *
                                kWaveformRowBytes;
    }
    // The subcarrier over one line sampled at 8 × 13.5 MHz.
    const double fsc = m_pal ? 4433618.75 : 3579545.0;
    for (uint32_t i = 0; i < kWaveformSamples; ++i) {
        const double phi = i * 2 * kPi * fsc / (8 * 13.5e6);
        m_sin[i] = std::sin(phi) * 140 * kUWeight * gain;
        m_cos[i] = std::cos(phi) * 140 * kVWeight * gain;
    }
    m_lumaSteps = StepTable(ComponentLumaRow, kLowestY, kHighestY);
    m_chromaSteps = StepTable([&](double c) { return ComponentChromaRow(c, chromaRange); }, -112, 112);
    m_tablesBuilt = true;
}

void CWaveform::PrepareLine()
{
    const uint32_t line = std::min(m_settings[kWfLine], m_fieldLines - 1);
    const uint8_t* p = m_field.data() + size_t(line) * kWaveformLineBytes;
    const bool clipLow = m_shared && m_shared->WaveformClipFlags[0] != 0;
    const bool clipHigh = m_shared && m_shared->WaveformClipFlags[1] != 0;
    if (m_linePrepared && clipLow == m_lineClip[0] && clipHigh == m_lineClip[1] &&
        std::equal(m_lineSource.begin(), m_lineSource.end(), p))
        return;
    m_lineSource.assign(p, p + kWaveformLineBytes);
    m_lineClip[0] = clipLow;
    m_lineClip[1] = clipHigh;
    m_linePrepared = true;
    const uint8_t lo = clipLow ? 16 : 1, hi = clipHigh ? 235 : 254;
    uint8_t y[720], cb[360], cr[360];
    for (uint32_t i = 0; i < 360; ++i) {
        cb[i] = std::clamp<uint8_t>(p[4 * i], 1, 254);
        y[2 * i] = std::clamp(p[4 * i + 1], lo, hi);
        cr[i] = std::clamp<uint8_t>(p[4 * i + 2], 1, 254);
        y[2 * i + 1] = std::clamp(p[4 * i + 3], lo, hi);
    }
    Interpolate(y, 720, m_y.data());
    Interpolate(cb, 360, m_cb.data());
    Interpolate(cr, 360, m_cr.data());
}

void CWaveform::DrawComposite()
{
    const uint32_t mode = m_settings[kWfCompositeMode];
    for (uint32_t line = 0; line < m_fieldLines; ++line) {
        const uint8_t* p = m_field.data() + size_t(line) * kWaveformLineBytes;
        for (uint32_t i = 0; i < 360; ++i) {
            const uint8_t cb = p[4 * i], cr = p[4 * i + 2];
            const uint8_t luma[2] = {p[4 * i + 1], p[4 * i + 3]};
            if (mode == 1) {
                for (uint32_t h = 0; h < 2; ++h) Plot(m_compositeRow[luma[h] + 256] + m_column[2 * i + h]);
                continue;
            }
            const uint32_t x = 2 * i;
            const uint32_t k = ((x * line * 12357u) >> 16) & 63;
            const int s = m_excursion[size_t(m_amplitude[size_t(cr) * 256 + cb]) * 64 + k];
            for (uint32_t h = 0; h < 2; ++h) {
                const int level = mode == 2 ? 125 : luma[h];
                Plot(m_compositeRow[level + s + 256] + m_column[x + h]);
                Plot(m_compositeRow[level - s + 256] + m_column[x + h]);
            }
        }
    }
}

void CWaveform::DrawVector()
{
    for (uint32_t line = 0; line < m_fieldLines; ++line) {
        const uint8_t* p = m_field.data() + size_t(line) * kWaveformLineBytes;
        const uint32_t* rows = m_vectorRow[line & 1];
        for (uint32_t i = 0; i < 360; ++i) Plot(rows[p[4 * i + 2]] + m_vectorColumn[p[4 * i]]);
    }
}

void CWaveform::DrawComponent()
{
    const uint32_t mode = m_settings[kWfComponentMode];
    if (mode > 3) return;
    // The parade's second and third thirds start 80 columns further on.
    constexpr uint32_t kThird = 80 * 3;
    for (uint32_t line = 0; line < m_fieldLines; ++line) {
        const uint8_t* p = m_field.data() + size_t(line) * kWaveformLineBytes;
        for (uint32_t i = 0; i < 360; ++i) {
            const uint8_t cb = p[4 * i], y0 = p[4 * i + 1], cr = p[4 * i + 2], y1 = p[4 * i + 3];
            const uint32_t x = 2 * i;
            switch (mode) {
            case 0:
                Plot(m_componentLumaRow[y0] + m_paradeColumn[x]);
                Plot(m_componentLumaRow[y1] + m_paradeColumn[x + 1]);
                Plot(m_componentChromaRow[cb] + m_paradeColumn[x] + kThird);
                Plot(m_componentChromaRow[cr] + m_paradeColumn[x] + 2 * kThird);
                break;
            case 1:
                Plot(m_componentLumaRow[y0] + m_column[x]);
                Plot(m_componentLumaRow[y1] + m_column[x + 1]);
                break;
            case 2: Plot(m_componentChromaRow[cb] + m_column[x]); break;
            default: Plot(m_componentChromaRow[cr] + m_column[x]); break;
            }
        }
    }
}

namespace {

// A trace of 'count' values: sample k at column trunc(origin + k × step)
// kept in 16.16 fixed point, row 'base' − value; joined by lines from the
// first point, in one call.
void DrawTrace(HDC dc, const int* values, uint32_t count, double origin, double step, int base)
{
    if (count < 2) return;
    const int64_t fixedStep = std::llround(step * 65536.0);
    int64_t column = std::llround(origin * 65536.0);
    std::vector<POINT> points(count);
    for (uint32_t k = 0; k < count; ++k, column += fixedStep) points[k] = {LONG(column >> 16), LONG(base - values[k])};
    Polyline(dc, points.data(), int(count));
}

// The samples a zoomed trace shows from 'start': never past the line's end.
uint32_t TraceLength(uint32_t samples, uint32_t zoom, uint32_t start)
{
    const uint32_t n = uint32_t(Round(double(samples) / zoom));
    return start >= samples ? 0 : std::min(n, samples - start);
}

// What the composite trace's rows are worked from.
struct CompositeLine {
    const double *y, *cb, *cr, *sin, *cos;
    bool setup;
    uint32_t mode, start, count;
};

#if defined(__i386__) && defined(__FLT_EVAL_METHOD__) && __FLT_EVAL_METHOD__ == 2 && !defined(__clang__)
// The rows of the loop in DrawCompositeLine, step for step the same
// arithmetic worked in SSE2 doubles (GCC's; clang cannot compile a function
// for SSE2 arithmetic alone): where SumsInDoubles holds, the x87
// rounds each step to a double as these do, so the rows are the same, and
// an emulator runs these without the x87's 80-bit routines and its
// control-word changes around each conversion to an integer.
__attribute__((target("sse2,fpmath=sse"))) void CompositeRowsInDoubles(const CompositeLine& line, int* plus,
                                                                         int* minus)
{
    const auto clamp = [](int v) { return v < kLowestY ? kLowestY : v > kHighestY ? kHighestY : v; };
    for (uint32_t k = 0; k < line.count; ++k) {
        const uint32_t i = line.start + k, j = i / 2;
        const double y = line.y[i];
        const double l = line.mode == 2 ? 70.0
                         : line.setup   ? (y + 1.7567) * kSetupGain * 140.0 / 219.0
                                        : (y - 16.0) * 140.0 / 219.0;
        double c = 0;
        if (line.mode != 1) {
            if ((i & 1) == 0) {
                c = (line.cb[j] - 128) * line.sin[i] + (line.cr[j] - 128) * line.cos[i];
            } else {
                const uint32_t next = j + 1 < kChromaSamples ? j + 1 : kChromaSamples - 1;
                c = ((line.cb[j] + line.cb[next]) * 0.5 - 128) * line.sin[i] +
                    ((line.cr[j] + line.cr[next]) * 0.5 - 128) * line.cos[i];
            }
        }
        plus[k] = clamp(int(l + c + 0.4999999999));
        minus[k] = clamp(int(l - c + 0.4999999999));
    }
}

bool CompositeInDoubles() { return SumsInDoubles(); }
#else
void CompositeRowsInDoubles(const CompositeLine&, int*, int*) {}
bool CompositeInDoubles() { return false; }
#endif

}  // namespace

void CWaveform::DrawCompositeLine(HDC dc)
{
    const bool setup = m_settings[kWfSetup] == 1;
    const uint32_t mode = m_settings[kWfCompositeMode];
    const uint32_t zoom = kZoom[std::min(m_settings[kWfZoom], 5u)];
    const uint32_t start = std::min(m_settings[kWfStart], kWaveformSamples - 1);
    const uint32_t n = TraceLength(kWaveformSamples, zoom, start);
    std::vector<int> plus(n), minus(n);
    const bool inDoubles = CompositeInDoubles();
    if (inDoubles)
        CompositeRowsInDoubles({m_y.data(), m_cb.data(), m_cr.data(), m_sin.data(), m_cos.data(), setup, mode, start, n},
                               plus.data(), minus.data());
    for (uint32_t k = 0; k < n && !inDoubles; ++k) {
        const uint32_t i = start + k, j = i / 2;
        const double l = mode == 2 ? 70.0 : LumaPixels(m_y[i], setup);
        double c = 0;
        if (mode != 1) {
            if ((i & 1) == 0) {
                c = (m_cb[j] - 128) * m_sin[i] + (m_cr[j] - 128) * m_cos[i];
            } else {
                const uint32_t next = std::min(j + 1, kChromaSamples - 1);
                c = ((m_cb[j] + m_cb[next]) * 0.5 - 128) * m_sin[i] + ((m_cr[j] + m_cr[next]) * 0.5 - 128) * m_cos[i];
            }
        }
        plus[k] = Clamp(TraceRound(l + c), kLowestY, kHighestY);
        minus[k] = Clamp(TraceRound(l - c), kLowestY, kHighestY);
    }
    const double step = 240.0 * zoom / kWaveformSamples;
    DrawTrace(dc, plus.data(), n, 31.5, step, 196);
    DrawTrace(dc, minus.data(), n, 31.5, step, 196);
}

void CWaveform::DrawVectorLine(HDC dc)
{
    const double v = m_settings[kWfVectorBars100] == 1 ? 0.75 : 1.0;
    std::vector<POINT> points(kChromaSamples + 1);
    points[0] = {141, 123};
    for (uint32_t i = 0; i < kChromaSamples; ++i)
        points[i + 1] = {LONG(Clamp(141 + TraceRound((m_cb[i] - 128) * kVectorGain * kUWeight * v), 21, 261)),
                         LONG(Clamp(123 - TraceRound((m_cr[i] - 128) * kVectorGain * kVWeight * v), 3, 243))};
    Polyline(dc, points.data(), int(points.size()));
}

void CWaveform::DrawComponentLine(HDC dc)
{
    const uint32_t mode = m_settings[kWfComponentMode];
    if (mode > 3) return;
    const uint32_t zoom = kZoom[std::min(m_settings[kWfZoom], 5u)];
    const uint32_t start = std::min(m_settings[kWfStart], kWaveformSamples - 1);
    const double share = mode == 0 ? kParadeShare : 1.0;
    const double lumaStep = 240.0 * zoom / kWaveformSamples * share;
    if (mode <= 1) {
        const uint32_t n = TraceLength(kWaveformSamples, zoom, start);
        std::vector<int> values(n);
        for (uint32_t k = 0; k < n; ++k)
            values[k] = StepRow(m_lumaSteps, kLowestY, m_y[start + k]);
        DrawTrace(dc, values.data(), n, 31.5, lumaStep, 191);
    }
    if (mode == 1) return;
    const uint32_t first = start / 2;
    const uint32_t m = TraceLength(kChromaSamples, zoom, first);
    auto trace = [&](const std::vector<double>& chroma, double origin) {
        std::vector<int> values(m);
        for (uint32_t k = 0; k < m; ++k) values[k] = StepRow(m_chromaSteps, -112, chroma[first + k]);
        DrawTrace(dc, values.data(), m, origin, 2 * lumaStep, 121);
    };
    if (mode == 0) {
        trace(m_cb, 111.5);
        trace(m_cr, 191.5);
    } else {
        trace(mode == 2 ? m_cb : m_cr, 31.5);
    }
}

}  // namespace zarapi
