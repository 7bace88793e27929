// A small effect kind for the tests of the effect item and stream bases:
// nodes that carry one number, an item with as many arrays as asked, and a
// stream whose channels, worker and halts are recorded instead of sent.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "lib/play/zar_effect_item.h"
#include "lib/play/zar_effect_stream.h"

namespace testkind {

// A handle object the test holds one reference of.
struct Releaser {
    void operator()(CHandleObject* object) const { object->Release(); }
};
template <class T>
using Held = std::unique_ptr<T, Releaser>;
template <class T, class... Args>
Held<T> Make(Args&&... args)
{
    return Held<T>(new T(std::forward<Args>(args)...));
}

struct TestNode : CGenNode {
    explicit TestNode(uint32_t frame = 0, uint32_t value = 0) : CGenNode(frame), value(value) {}
    uint32_t value;
};

class TestEffectItem;

// What the items were asked to do, in order.
struct Event {
    enum Kind { kWrite, kTakeOver, kRelease } kind;
    const TestEffectItem* item;
    uint32_t value;    // kWrite: the node's value
    uint32_t array;    // kWrite: the array index
    uint32_t channel;
    const TestEffectItem* other;  // kTakeOver: the previous item; kRelease: the following one
};
inline std::vector<Event> events;
// The item current on each channel, as a kind keeps it.
inline std::array<CEffectItem*, 4> activeCells{};

class TestEffectItem : public CEffectItem {
public:
    explicit TestEffectItem(uint32_t fields, uint32_t arrays = 1) : CEffectItem(fields)
    {
        for (uint32_t j = 0; j < arrays; ++j) {
            m_own.push_back(std::make_unique<CNodeArray<TestNode>>());
            m_arrays.push_back(m_own.back().get());
        }
    }
    ~TestEffectItem() override
    {
        for (CEffectItem*& cell : activeCells)
            if (cell == this) cell = nullptr;
    }

    CNodeArray<TestNode>& Nodes(uint32_t j) { return *m_own.at(j); }
    TestEffectItem& Set(uint32_t frame, uint32_t value, uint32_t j = 0)
    {
        Nodes(j).SetOrInsert(TestNode(frame, value));
        return *this;
    }
    // The nodes of an array as {frame, value} pairs.
    std::vector<std::pair<uint32_t, uint32_t>> Dump(uint32_t j = 0)
    {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (uint32_t i = 0; i < Nodes(j).GetCount(); ++i) out.emplace_back(Nodes(j).GetAt(i)->Frame(), Nodes(j).GetAt(i)->value);
        return out;
    }

    uint32_t GetType() const override { return 199; }
    CEffectItem* CreateEmpty() const override { return new TestEffectItem(0, ArrayCount()); }
    int32_t WriteImmediate(CBoardConnection*, const ZAR_EFFECT_FRAME&, CGenNode* node, uint32_t arrayIndex,
                           uint32_t channel) override
    {
        events.push_back({Event::kWrite, this, static_cast<TestNode*>(node)->value, arrayIndex, channel, nullptr});
        return writeResult;
    }
    void TakeOver(CBoardConnection*, uint32_t channel, CEffectItem* previous) override
    {
        events.push_back({Event::kTakeOver, this, 0, 0, channel, static_cast<TestEffectItem*>(previous)});
    }
    void ReleaseChannel(CBoardConnection*, uint32_t channel, CEffectItem* following) override
    {
        events.push_back({Event::kRelease, this, 0, 0, channel, static_cast<TestEffectItem*>(following)});
    }
    CEffectItem** ActiveCell(CBoardConnection*, uint32_t channel) override { return &activeCells.at(channel); }
    // As the master fade's does: marks the cue state.
    void CueHook(ZAR_CUE_STATE* state, uint32_t) override { state->words[12] = 1; }
    void Rebase(uint32_t first) override { rebasedAt = first; }

    int32_t writeResult = 0;
    uint32_t rebasedAt = 0xFFFFFFFF;

private:
    std::vector<std::unique_ptr<CNodeArray<TestNode>>> m_own;
};

class TestEffectStream : public CEffectStream {
public:
    explicit TestEffectStream(ZarEffectKind kind = ZarEffectKind::kMixer) : CEffectStream(nullptr), m_kind(kind) {}

    ZarEffectKind Kind() const override { return m_kind; }
    HANDLE WorkerEvent(uint32_t) const override { return nullptr; }
    int32_t StartWorker(CBoardConnection*, const ZAR_CUE_STREAMS& request, uint32_t) override
    {
        busyWhileStarting = Busy();
        cursors.clear();
        for (uint32_t j = 0; j < ArrayCount(); ++j) cursors.push_back(CueCursors(request, j));
        ++started;
        return startResult;
    }
    int32_t RunOnce(CBoardConnection*, const ZAR_CUE_STREAMS&, uint32_t) override
    {
        ++ranOnce;
        return 0;
    }
    bool IsChannelBusy(uint32_t channel) const override { return channelBusy.at(channel); }
    uint32_t GetChannelCount() const override { return 2; }
    void HaltChannel(CBoardConnection*, uint32_t) override { ++halts; }
    void StopLoader(uint32_t) override { ++loaderStops; }

    std::array<bool, 2> channelBusy{};
    int32_t startResult = 0;
    int started = 0, ranOnce = 0, halts = 0, loaderStops = 0;
    bool busyWhileStarting = false;
    std::vector<ZAR_CUE_CURSORS> cursors;

private:
    ZarEffectKind m_kind;
};

}  // namespace testkind
