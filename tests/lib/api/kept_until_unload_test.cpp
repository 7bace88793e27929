// The objects the library keeps until it unloads: the unload frees each
// once, the newest first (an object may use an older one as it goes), and
// also what an object made as it went.
#include <gtest/gtest.h>

#include <vector>

#include "lib/core/zar_kept_until_unload.h"

namespace {

std::vector<int> freed;

struct Probe {
    explicit Probe(int id, bool makesAnother = false) : id(id), makesAnother(makesAnother) {}
    ~Probe()
    {
        freed.push_back(id);
        if (makesAnother) KeptUntilUnload(new Probe(id * 10));
    }
    int id;
    bool makesAnother;
};

TEST(KeptUntilUnload, TheUnloadFreesEachObjectOnceNewestFirstWithThoseMadeMeanwhile)
{
    freed.clear();
    KeptUntilUnload(new Probe(1));
    KeptUntilUnload(new Probe(2, true));
    KeptUntilUnload(new Probe(3));
    EXPECT_TRUE(freed.empty());
    FreeKeptAtUnload();
    EXPECT_EQ(freed, (std::vector<int>{3, 2, 1, 20}));
    FreeKeptAtUnload();
    EXPECT_EQ(freed.size(), 4u);
    // After an unload the list starts afresh, as a later load does.
    KeptUntilUnload(new Probe(4));
    FreeKeptAtUnload();
    EXPECT_EQ(freed.back(), 4);
}

}  // namespace
