// Level and pan items: their nodes built from the caller's ramp or table,
// and one node written to the track at once.

#include "zar_aud_effect_item.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "include/zar_fader_law.h"
#include "include/zardll.h"
#include "include/zarkd.h"
#include "include/zarkd_audio.h"
#include "lib/core/zar_kept_until_unload.h"
#include "zar_accumulated_ramp.h"
#include "zar_connection.h"
#include "zar_shared.h"

namespace {

template <class T>
const T* CallerPointer(uint32_t address)
{
    return reinterpret_cast<const T*>(static_cast<uintptr_t>(address));
}

// A gain's entry in the gain-to-level table: its ten-thousandths, rounded,
// within the table.
double GainIndex(double gain)
{
    return std::clamp(std::trunc(gain * 10000.0 + 0.5), 0.0, double(ZAR_GAIN_LEVEL_ENTRIES - 1));
}

// The level whose gain is nearest, by ten-thousandths of gain: the table
// the shared section holds, built once for the items.
uint8_t LevelOfGain(double gain)
{
    static const auto table = [] {
        auto* t = KeptUntilUnload(new std::array<uint8_t, ZAR_GAIN_LEVEL_ENTRIES>);
        zarapi::BuildGainToLevelTable(t->data());
        return t;
    }();
    return (*table)[size_t(GainIndex(gain))];
}

// The item's name from an ANSI string, at most a path's length.
std::u16string NameOf(uint32_t address)
{
    std::u16string name;
    const char* text = CallerPointer<char>(address);
    if (!text || IsBadStringPtrA(text, MAX_PATH)) return name;
    for (size_t i = 0; i < MAX_PATH && text[i]; ++i) name.push_back(char16_t(uint8_t(text[i])));
    return name;
}

}  // namespace

// Made at the first use and kept until the library unloads: the board
// reads the tables after submission.
const CNodeClass& AudLevelNodeClass()
{
    static const CNodeClass* cls = KeptUntilUnload(new CNodeClass(120, 1, 8, 8 + 1));
    return *cls;
}

const CNodeClass& AudPanNodeClass()
{
    static const CNodeClass* cls = KeptUntilUnload(new CNodeClass(130, 1, 8, 8 + 1));
    return *cls;
}

const CNodeClass& AudEqNodeClass()
{
    static const CNodeClass* cls = KeptUntilUnload(new CNodeClass(140, 1, 8, 8 + sizeof(ZAR_AUD_EQ_IMAGE)));
    return *cls;
}

int32_t CAudValueEffectItem::Build(uint32_t name, uint32_t length, uint32_t values, uint32_t mode, bool gainRamp)
{
    m_length = length;
    if (length == 0) return ZAR_E_BAD_ARGUMENT;
    const bool table = mode != ZAR_AUD_EFFECT_RAMP;
    const uint32_t* words = CallerPointer<uint32_t>(values);
    const uint64_t bytes = uint64_t(table ? length : 2) * sizeof(uint32_t);
    if (!words || bytes > UINT32_MAX || IsBadReadPtr(words, UINT_PTR(bytes))) return ZAR_E_BAD_ARGUMENT;
    if (name) m_name = NameOf(name);

    auto put = [this](uint32_t frame, uint32_t value) { m_nodes.SetOrInsert(CAudValueNode(frame, uint8_t(value), &ValueNodeClass())); };
    if (table) {
        for (uint32_t f = 0; f < length; ++f) put(f, words[f]);
        return ZAR_OK;
    }
    const uint8_t start = uint8_t(words[0]), end = uint8_t(words[1]);
    put(0, start);
    if (start == end) {
        put(length - 1, start);
        return ZAR_OK;
    }
    const double steps = length > 1 ? length - 1 : 1;
    const double g0 = ZarFaderLevelGain(start), g1 = ZarFaderLevelGain(end);
    // Each field adds the step to the sum so far; a ramp that holds a value
    // for a while needs no node for every field of it. The walk visits
    // only the fields where the value may change, however long the item.
    uint8_t previous = start;
    auto node = [&](uint32_t f, uint8_t value) {
        if (value != previous || f == length - 1) put(f, value);
        previous = value;
    };
    if (gainRamp)
        zarramp::WalkAccumulatedRamp(g0, (g1 - g0) / steps, length - 1, GainIndex,
                                     [&](uint32_t f, double gain) { node(f, LevelOfGain(gain)); });
    else
        zarramp::WalkAccumulatedRamp(
            double(start), (double(end) - double(start)) / steps, length - 1,
            [](double linear) { return std::trunc(linear + 0.5); },
            [&](uint32_t f, double linear) { node(f, uint8_t(std::trunc(linear + 0.5))); });
    return ZAR_OK;
}

int32_t CAudValueEffectItem::WriteImmediate(CBoardConnection* connection, const ZAR_EFFECT_FRAME&, CGenNode* node,
                                            uint32_t, uint32_t channel)
{
    ZAR_AUDIO_TRACK_CONTROL block{};
    reinterpret_cast<uint8_t*>(&block)[ControlByte()] = static_cast<CAudValueNode*>(node)->Value();
    uint32_t request[3] = {channel, uint32_t(reinterpret_cast<uintptr_t>(&block)),
                           ControlByte() == 0 ? ZAR_TRACK_PAN : ZAR_TRACK_LEVEL};
    DWORD returned = 0;
    // The board keeps what it had when the request fails; nothing to report.
    SendDeviceRequest(connection->m_hBoard, IOCTL_ZAR_AUD_SET_TRACK_CONTROL, request, sizeof request, nullptr, 0,
                      &returned, nullptr);
    return ZAR_OK;
}

CAudLevelEffectItem::CAudLevelEffectItem(int32_t* result, const ZAR_AUD_LEVEL_ITEM& record)
{
    *result = Build(record.Name, record.Length, record.Values, record.Mode, record.GainRamp != 0);
}

CAudPanEffectItem::CAudPanEffectItem(int32_t* result, const ZAR_AUD_PAN_ITEM& record)
{
    *result = Build(record.Name, record.Length, record.Values, record.Mode, false);
}

// ---- Equaliser ----

CAudEqEffectItem::CAudEqEffectItem(int32_t* result, const ZAR_AUD_EQ_ITEM& record) : CAudEqEffectItem()
{
    m_length = record.Length;
    *result = ZAR_E_BAD_ARGUMENT;
    if (record.Length == 0) return;
    if (record.Name) m_name = NameOf(record.Name);
    ZAR_AUD_EQ_IMAGE image{};
    image.Type = record.Type;
    image.Mask = record.Mask;
    for (uint32_t k = 0; k < 4; ++k) {
        if (!(record.Mask & (ZAR_TRACK_EQ0 << k))) continue;
        CBiquad band;
        if (!band.Design(record.Bands[k])) return;
        std::memcpy(image.Band[k], band.Words(), sizeof image.Band[k]);
    }
    m_nodes.SetOrInsert(CAudEqNode(0, image));
    *result = ZAR_OK;
}

int32_t CAudEqEffectItem::WriteImmediate(CBoardConnection* connection, const ZAR_EFFECT_FRAME&, CGenNode* node,
                                         uint32_t, uint32_t channel)
{
    const ZAR_AUD_EQ_IMAGE& image = static_cast<CAudEqNode*>(node)->Image();
    ZAR_AUDIO_TRACK_CONTROL block{};
    block.Trim = image.Type;  // byte 2 of the block carries the equaliser's type
    for (uint32_t k = 0; k < ZAR_AUDIO_EQ_SECTIONS; ++k)
        if (image.Mask & (ZAR_TRACK_EQ0 << k)) std::memcpy(&block.Eq[k], image.Band[k], sizeof block.Eq[k]);
    uint32_t request[3] = {channel, uint32_t(reinterpret_cast<uintptr_t>(&block)), image.Mask};
    DWORD returned = 0;
    // The board keeps what it had when the request fails; nothing to report.
    SendDeviceRequest(connection->m_hBoard, IOCTL_ZAR_AUD_SET_TRACK_CONTROL, request, sizeof request, nullptr, 0,
                      &returned, nullptr);
    return ZAR_OK;
}
