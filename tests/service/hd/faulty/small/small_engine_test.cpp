// Codecs whose init asks for a compressed frame too small to hold a whole
// carried frame (607,488 bytes from its 2048-aligned start): packing,
// unpacking and the outer code would run past it, so no context is made.
#include "service/hd/hd_engine.h"
#include "tests/platform/win32/w32_machine.h"

namespace {

TEST(HdContextFaults, ACompressedFrameTooSmallForTheCarrierGetsNoContext)
{
    ASSERT_EQ(hd::BindHdCodec(".\\"), 1);
    EXPECT_EQ(hd::CreateHdCodecContext(1), nullptr);
    EXPECT_EQ(hd::CreateHdCodecContext(0), nullptr);
}

}  // namespace
