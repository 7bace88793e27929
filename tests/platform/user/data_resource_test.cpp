// A module's raw data resources: found by id and type, sized, locked; a
// missing id or type is not found.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/user/user.h"

namespace {

// Turns a plain integer into a module handle, so each test registers and looks up resources under
// its own module value without loading anything.
HINSTANCE Module(uintptr_t n) { return reinterpret_cast<HINSTANCE>(n); }

TEST(DataResource, FoundByModuleIdAndTypeWithItsBytes)
{
    const uint8_t bytes[5] = {1, 2, 3, 4, 5};
    // The lookups below must match all three keys this registers: module, id 7 and RT_RCDATA.
    ASSERT_TRUE(RegisterDataResource(Module(0x5100), 7, RT_RCDATA, bytes, sizeof bytes));

    HRSRC found = FindResourceA(Module(0x5100), MAKEINTRESOURCE(7), RT_RCDATA);
    ASSERT_NE(found, nullptr);
    // The size is the registered byte count, 5 here.
    EXPECT_EQ(SizeofResource(Module(0x5100), found), 5u);
    const void* data = LockResource(LoadResource(Module(0x5100), found));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::memcmp(data, bytes, 5), 0);

    // Another id, another module, another type, a named resource: not there.
    EXPECT_EQ(FindResourceA(Module(0x5100), MAKEINTRESOURCE(8), RT_RCDATA), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_NAME_NOT_FOUND));
    EXPECT_EQ(FindResourceA(Module(0x5200), MAKEINTRESOURCE(7), RT_RCDATA), nullptr);
    EXPECT_EQ(FindResourceA(Module(0x5100), MAKEINTRESOURCE(7), MAKEINTRESOURCE(2)), nullptr);
    EXPECT_EQ(FindResourceA(Module(0x5100), "LINE", RT_RCDATA), nullptr);
    // Null handles give a zero size and null data instead of crashing.
    EXPECT_EQ(SizeofResource(Module(0x5100), nullptr), 0u);
    EXPECT_EQ(LockResource(nullptr), nullptr);
}

TEST(DataResource, AReplacedResourceKeepsTheBytesAlreadyLocked)
{
    const uint8_t first[3] = {9, 9, 9}, second[2] = {4, 4};
    ASSERT_TRUE(RegisterDataResource(Module(0x5300), 1, RT_RCDATA, first, sizeof first));
    const auto* locked = static_cast<const uint8_t*>(
        LockResource(LoadResource(Module(0x5300), FindResourceA(Module(0x5300), MAKEINTRESOURCE(1), RT_RCDATA))));
    // Registering the same module, id and type again replaces the entry, yet the pointer locked
    // before still reads the first bytes.
    ASSERT_TRUE(RegisterDataResource(Module(0x5300), 1, RT_RCDATA, second, sizeof second));
    // Index 2 lies past the end of the new two-byte resource, so only the old storage can hold
    // this 9.
    EXPECT_EQ(locked[2], 9);
    EXPECT_EQ(SizeofResource(Module(0x5300), FindResourceA(Module(0x5300), MAKEINTRESOURCE(1), RT_RCDATA)), 2u);
}

}  // namespace
