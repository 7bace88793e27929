// A decoder library lacking one of its four entry points: the engine
// stays unbound and makes no context.
#include <dlfcn.h>

#include "service/hd/hd_engine.h"
#include "tests/platform/win32/w32_machine.h"

namespace {

TEST(HdBindingFaults, ACodecMissingAnEntryPointLeavesTheEngineUnbound)
{
    EXPECT_EQ(hd::BindHdCodec(".\\"), 0);
    EXPECT_EQ(hd::CreateHdCodecContext(0), nullptr);
    EXPECT_EQ(hd::CreateHdCodecContext(1), nullptr);
    // The incomplete decoder was released again.
    void* decoder = dlopen(HD_FAKE_DIR "/libhdc_dec.so", RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(decoder, nullptr);
}

}  // namespace
