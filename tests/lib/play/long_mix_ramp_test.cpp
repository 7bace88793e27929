// Mixer and proc-amp changes between two records, of every length up to
// 2^32 - 1 fields: made at once, with a node exactly where an interpolated
// value changes. The model is the formula itself, start + i x step with
// step = (end - start) / (count - 1), taken as trunc(value + 0.5), written
// here on its own: each node's values are the model's at its frame, the
// model changes at the node's frame, and it holds from one node to the
// next (each value moves one way, so equal ends mean it held between).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "include/zardll.h"
#include "include/zarply.h"
#include "lib/core/zar_app.h"
#include "lib/core/zar_handles.h"
#include "lib/core/zar_shared.h"
#include "lib/effects/zar_mixer_items.h"
#include "tests/lib/play/board_machine.h"

namespace {

using namespace boardmachine;

const bool registered =
    (::testing::AddGlobalTestEnvironment(new BoardEnvironment("long-mix-ramp", {"ZARKD", "ZARFSKD"})), true);

constexpr uint32_t kNone = 0xFFFFFFFF;

// The formula's value at step i of count; the last step is the end.
int32_t Model(double from, double to, uint32_t count, uint32_t i)
{
    const uint32_t d = count > 1 ? count - 1 : 1;
    if (i >= count - 1) return int32_t(to);
    const double step = (to - from) / d;
    return int32_t(std::trunc(from + double(i) * step + 0.5));
}

struct ValueRun {
    double from, to;
};
using Values = std::vector<int32_t>;

Values ModelAt(const std::vector<ValueRun>& runs, uint32_t count, uint32_t i)
{
    Values v;
    for (const ValueRun& r : runs) v.push_back(Model(r.from, r.to, count, i));
    return v;
}

// Every node against the model; 'what' names the case.
void CheckNodes(const std::vector<std::pair<uint32_t, Values>>& nodes, const std::vector<ValueRun>& runs, uint32_t count,
                const std::string& what)
{
    SCOPED_TRACE(what);
    ASSERT_FALSE(nodes.empty());
    if (count == 1) {
        EXPECT_EQ(nodes.size(), 1u);
        EXPECT_EQ(nodes[0].first, 0u);
        EXPECT_EQ(nodes[0].second, ModelAt(runs, count, 0)) << "one field holds the end";
        return;
    }
    EXPECT_EQ(nodes.front().first, 0u);
    EXPECT_EQ(nodes.front().second, ModelAt(runs, count, 0)) << "the start at field 0";
    EXPECT_EQ(nodes.back().first, count - 1) << "the last field holds a node";
    EXPECT_EQ(nodes.back().second, ModelAt(runs, count, count - 1)) << "the end at the last field";
    for (size_t k = 0; k + 1 < nodes.size(); ++k) {
        const uint32_t f = nodes[k].first, next = nodes[k + 1].first;
        ASSERT_LT(f, next) << "node " << k;
        if (k > 0) {
            EXPECT_EQ(nodes[k].second, ModelAt(runs, count, f)) << "node " << k << " at " << f;
            EXPECT_NE(ModelAt(runs, count, f - 1), ModelAt(runs, count, f)) << "no change at " << f;
        }
        EXPECT_EQ(ModelAt(runs, count, next - 1), nodes[k].second) << "a change missed before " << next;
    }
}

// A mixer layer record: enabled, kind, flag, mode, source, levels A-D.
struct Layer {
    int32_t w[9];
};
struct ProcAmp {
    uint8_t b[10];
};

class LongMixRamps : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ZarDcOpen(0, &board_), ZAR_OK); }
    void TearDown() override
    {
        for (uint32_t handle : handles_) ZarDereferenceObject(handle);
        if (board_) ZarDcClose(board_);
    }
    uint32_t Item(decltype(&ZarMixCreateMixerItem) create, const void* records, uint32_t count)
    {
        ZAR_MIX_EFFECT_RECORD record{uint32_t(uintptr_t(records)), 0, count, 0};
        EXPECT_EQ(create(board_, &record), ZAR_OK);
        if (record.Handle != kNone) handles_.push_back(record.Handle);
        return record.Handle;
    }
    ZAR_BOARD board_ = nullptr;
    std::vector<uint32_t> handles_;
};

const uint32_t kCounts[] = {1, 2, 3, 4, 256, 257, 65537, 0x7FFFFFFFu, 0x80000000u, 0x80000001u, 0xFFFFFFFFu};

}  // namespace

// Mixer layers of kind 0 (levels C at byte 4 and D at byte 10) and kind 1
// (level A at byte 4, the key gain of level B over bytes 5 and 6, D at
// byte 10), up, down, by one and held.
TEST_F(LongMixRamps, AMixerChangeOfAnyLengthHasANodeWhereAValueChanges)
{
    const auto* gains = reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(ZarSharedView()) +
                                                          ZAR_SHARED_KEY_GAIN_OFFSET);
    struct Case {
        int32_t kind, a0, b0, c0, d0, a1, b1, c1, d1;
    } cases[] = {
        {0, 0, 0, 0, 255, 0, 0, 255, 0},     // C up, D down over the whole range
        {0, 0, 0, 100, 7, 0, 0, 101, 7},     // C by one, D held
        {0, 0, 0, 9, 9, 0, 0, 9, 9},         // nothing runs
        {1, 0, 0, 0, 0, 255, 255, 0, 0},     // A and the gain of B up
        {1, 200, 255, 0, 3, 10, 1, 0, 250},  // A and the gain down, D up
    };
    for (const Case& c : cases)
        for (uint32_t count : kCounts) {
            const Layer layers[2] = {{{1, c.kind, 0, 1, 2, c.a0, c.b0, c.c0, c.d0}},
                                     {{1, c.kind, 0, 1, 2, c.a1, c.b1, c.c1, c.d1}}};
            const uint32_t item = Item(ZarMixCreateMixerItem, layers, count);
            ASSERT_NE(item, kNone);
            std::vector<ValueRun> runs;
            if (c.kind == 0)
                runs = {{double(c.c0), double(c.c1)}, {double(c.d0), double(c.d1)}};
            else
                runs = {{double(c.a0), double(c.a1)}, {double(c.d0), double(c.d1)},
                        {double(gains[c.b0]), double(gains[c.b1])}};
            std::vector<std::pair<uint32_t, Values>> nodes;
            CHandleRef<CEffectItem> ref(item);
            for (uint32_t i = 0; i < ref->Array(0)->GetCount(); ++i) {
                const auto* node = static_cast<const CMixNode*>(ref->Array(0)->GetAt(i));
                const uint8_t* p = node->Packed();
                Values v{p[4], p[10]};
                if (c.kind == 1) v.push_back(int32_t(p[5]) << 2 | (p[6] & 3));
                nodes.emplace_back(node->Frame(), v);
            }
            CheckNodes(nodes, runs, count,
                       "kind " + std::to_string(c.kind) + " case " + std::to_string(&c - cases) + " over " +
                           std::to_string(count));
            ZarDereferenceObject(item);
            handles_.pop_back();
        }
}

// Proc-amp changes: kind 0 runs bytes 4, 5, 6, 8 and 9; kind 1 bytes 4-6.
TEST_F(LongMixRamps, AProcAmpChangeOfAnyLengthHasANodeWhereAValueChanges)
{
    struct Case {
        uint32_t kind;
        uint8_t from[5], to[5];  // bytes 4, 5, 6, 8, 9
    } cases[] = {
        {0, {0, 255, 128, 0, 10}, {255, 0, 129, 1, 10}},
        {1, {10, 20, 30, 40, 50}, {110, 21, 30, 140, 150}},
        {0, {5, 5, 5, 5, 5}, {5, 5, 5, 5, 5}},
    };
    static constexpr uint32_t kBytes[] = {4, 5, 6, 8, 9};
    for (const Case& c : cases)
        for (uint32_t count : kCounts) {
            ProcAmp amps[2] = {};
            for (int e = 0; e < 2; ++e) {
                std::memcpy(amps[e].b, &c.kind, 4);
                for (int k = 0; k < 5; ++k) amps[e].b[kBytes[k]] = e ? c.to[k] : c.from[k];
            }
            const uint32_t item = Item(ZarMixCreateProcAmpItem, amps, count);
            ASSERT_NE(item, kNone);
            const int running = c.kind == 0 ? 5 : 3;
            std::vector<ValueRun> runs;
            for (int k = 0; k < running; ++k) runs.push_back({double(c.from[k]), double(c.to[k])});
            std::vector<std::pair<uint32_t, Values>> nodes;
            CHandleRef<CEffectItem> ref(item);
            for (uint32_t i = 0; i < ref->Array(0)->GetCount(); ++i) {
                const auto* node = static_cast<const CProcAmpNode*>(ref->Array(0)->GetAt(i));
                Values v;
                for (int k = 0; k < running; ++k) v.push_back(node->Values()[kBytes[k]]);
                nodes.emplace_back(node->Frame(), v);
            }
            CheckNodes(nodes, runs, count,
                       "proc amp kind " + std::to_string(c.kind) + " case " + std::to_string(&c - cases) + " over " +
                           std::to_string(count));
            ZarDereferenceObject(item);
            handles_.pop_back();
        }

    // The next ordinary use: the longest change stands on a proc-amp stream
    // from field 0, its end reported by the stream, and a short change goes
    // in after it is taken off.
    ProcAmp amps[2] = {};
    amps[1].b[4] = 200;
    const uint32_t longest = Item(ZarMixCreateProcAmpItem, amps, 0xFFFFFFFFu);
    const uint32_t shortOne = Item(ZarMixCreateProcAmpItem, amps, 11);
    uint32_t stream = kNone;
    ASSERT_EQ(ZarPlyCreateProcAmpStream(board_, &stream), ZAR_OK);
    handles_.push_back(stream);
    ZAR_STREAM_ITEM entry{stream, longest, 0};
    ASSERT_EQ(ZarPlyProcAmpStreamInsertItem(board_, &entry), ZAR_OK);
    ZAR_STREAM_QUERY q{};
    q.Stream = stream;
    ASSERT_EQ(ZarPlyStreamQuery(&q), ZAR_OK);
    EXPECT_EQ(q.End, 0xFFFFFFFFu);
    ASSERT_EQ(ZarPlyProcAmpStreamRemoveItem(board_, &entry), ZAR_OK);
    ZAR_STREAM_ITEM plain{stream, shortOne, 20};
    ASSERT_EQ(ZarPlyProcAmpStreamInsertItem(board_, &plain), ZAR_OK);
    ASSERT_EQ(ZarPlyStreamQuery(&q), ZAR_OK);
    EXPECT_EQ(q.Count, 1u);
    EXPECT_EQ(q.End, 31u);
}
