// The stream-entry exports of the effect families over the library's frame:
// an item goes on, moves and comes off a stream of the export's family, and
// a stream of another family, a stream that is no effect stream or an item
// that is no effect item is refused. The library's archive runs in this
// program, on a machine with a stand-in board.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "include/zardll.h"
#include "include/zarply.h"
#include "lib/core/zar_app.h"
#include "tests/lib/api/library_machine.h"
#include "sim/pci_layouts.h"
#include "tests/lib/api/fake_board.h"
#include "tests/lib/play/test_effect_kind.h"

namespace {

// The same board number is given to the library machine at registration and opened in every test's
// SetUp; the two must match.
constexpr uint32_t kBoard = 7;

// Runs during static initialisation, before any test; the bool only gives the call a place to run.
const bool registered = librarymachine::Register({"effect-exports", {}, kBoard});

using testkind::Make;
using testkind::TestEffectItem;
using testkind::TestEffectStream;

// An item of a class other than the effect item, reporting type 100, used to check that an effect
// export refuses an item of another class.
class PlainItem : public CPlayItem {
public:
    PlainItem() : CPlayItem(10) {}
    uint32_t GetType() const override { return 100; }
};

class EffectExports : public ::testing::Test {
protected:
    // A failed open stops the test before its body runs.
    void SetUp() override { ASSERT_EQ(ZarDcOpenEx(kBoard, &board_), ZAR_OK); }
    void TearDown() override { ZarDcClose(board_); }
    ZAR_BOARD board_ = nullptr;
};

}  // namespace

TEST_F(EffectExports, AnItemGoesOnMovesAndComesOffAStreamOfTheExportsFamily)
{
    // One row per effect family; all three exports share the mixer insert's signature, so one
    // function-pointer type serves every column.
    struct Family {
        ZarEffectKind kind;
        decltype(&ZarPlyMixerStreamInsertItem) insert, remove, reposition;
    } families[] = {
        {ZarEffectKind::kWipe, ZarPlyWipeStreamInsertItem, ZarPlyWipeStreamRemoveItem, ZarPlyWipeStreamRepositionItem},
        {ZarEffectKind::kMixer, ZarPlyMixerStreamInsertItem, ZarPlyMixerStreamRemoveItem, ZarPlyMixerStreamRepositionItem},
        {ZarEffectKind::kMasterFade, ZarPlyMasterFadeStreamInsertItem, ZarPlyMasterFadeStreamRemoveItem,
         ZarPlyMasterFadeStreamRepositionItem},
        {ZarEffectKind::kProcAmp, ZarPlyProcAmpStreamInsertItem, ZarPlyProcAmpStreamRemoveItem,
         ZarPlyProcAmpStreamRepositionItem},
        {ZarEffectKind::kPreviewBus, ZarPlyPreviewBusStreamInsertItem, ZarPlyPreviewBusStreamRemoveItem,
         ZarPlyPreviewBusStreamRepositionItem},
        {ZarEffectKind::kM2Route, ZarPlyM2RouteStreamInsertItem, ZarPlyM2RouteStreamRemoveItem,
         ZarPlyM2RouteStreamRepositionItem},
        {ZarEffectKind::kGraphics, ZarGfxStreamInsertItem, ZarGfxStreamRemoveItem, ZarGfxStreamRepositionItem},
        {ZarEffectKind::kDve, ZarDveStreamInsertItem, ZarDveStreamRemoveItem, ZarDveStreamRepositionItem},
        {ZarEffectKind::kAudioLevel, ZarAudLevelStreamInsertItem, ZarAudLevelStreamRemoveItem,
         ZarAudLevelStreamRepositionItem},
        {ZarEffectKind::kAudioPan, ZarAudPanStreamInsertItem, ZarAudPanStreamRemoveItem, ZarAudPanStreamRepositionItem},
        {ZarEffectKind::kAudioEq, ZarAudEqStreamInsertItem, ZarAudEqStreamRemoveItem, ZarAudEqStreamRepositionItem},
    };
    for (const Family& f : families) {
        // Names the family in any failure inside this iteration.
        SCOPED_TRACE(uint32_t(f.kind));
        auto stream = Make<TestEffectStream>(f.kind);
        auto item = Make<TestEffectItem>(20);
        // The entry puts the item on the stream at position 100; the same entry is reused for
        // every call on this family.
        ZAR_STREAM_ITEM entry{stream->Handle(), item->Handle(), 100};
        EXPECT_EQ(f.insert(board_, &entry), ZAR_OK);
        // Inserting the same item a second time is refused, so an item is on a stream at most
        // once.
        EXPECT_EQ(f.insert(board_, &entry), ZAR_E_ITEM_ON_STREAM);
        entry.Position = 300;
        EXPECT_EQ(f.reposition(board_, &entry), ZAR_OK);
        // The stream's first entry now holds 300, so reposition changes the existing entry rather
        // than adding one.
        EXPECT_EQ(stream->Entries().at(0).position, 300u);
        // While channel 0 is marked busy, both remove and reposition fail with ZAR_E_DRIVER;
        // clearing the mark lets the remove go through.
        stream->channelBusy[0] = true;
        EXPECT_EQ(f.remove(board_, &entry), ZAR_E_DRIVER) << "refused while the channel plays";
        EXPECT_EQ(f.reposition(board_, &entry), ZAR_E_DRIVER);
        stream->channelBusy[0] = false;
        EXPECT_EQ(f.remove(board_, &entry), ZAR_OK);
        EXPECT_EQ(f.remove(board_, &entry), ZAR_E_DRIVER) << "no longer on the stream";
        EXPECT_TRUE(stream->IsEmpty());
        // Back to one reference after the remove, so the stream keeps no reference of its own to
        // the item.
        EXPECT_EQ(item->References(), 1);
    }
}

TEST_F(EffectExports, AStreamOfAnotherFamilyOrAnItemOrStreamOfAnotherClassIsRefused)
{
    auto mixer = Make<TestEffectStream>(ZarEffectKind::kMixer);
    auto effect = Make<TestEffectItem>(20);
    testkind::Held<PlainItem> plain(new PlainItem);
    testkind::Held<CPlayStream> plainStream(new CPlayStream);
    // First case: an effect stream with a plain item; second: a plain stream with an effect item.
    // Each of the mixer's three exports refuses both with ZAR_E_BAD_HANDLE.
    const ZAR_STREAM_ITEM cases[] = {
        {mixer->Handle(), plain->Handle(), 0},
        {plainStream->Handle(), effect->Handle(), 0},
    };
    for (ZAR_STREAM_ITEM entry : cases) {
        EXPECT_EQ(ZarPlyMixerStreamInsertItem(board_, &entry), ZAR_E_BAD_HANDLE);
        EXPECT_EQ(ZarPlyMixerStreamRemoveItem(board_, &entry), ZAR_E_BAD_HANDLE);
        EXPECT_EQ(ZarPlyMixerStreamRepositionItem(board_, &entry), ZAR_E_BAD_HANDLE);
    }
    // A valid mixer stream and effect item are still refused by the wipe and DVE exports, since
    // the stream is not of their family.
    ZAR_STREAM_ITEM entry{mixer->Handle(), effect->Handle(), 0};
    EXPECT_EQ(ZarPlyWipeStreamInsertItem(board_, &entry), ZAR_E_BAD_HANDLE);
    EXPECT_EQ(ZarDveStreamInsertItem(board_, &entry), ZAR_E_BAD_HANDLE);
    // None of the refused calls left an entry on either stream or an extra reference on the item.
    EXPECT_TRUE(mixer->IsEmpty());
    EXPECT_TRUE(plainStream->IsEmpty());
    EXPECT_EQ(effect->References(), 1);
}
