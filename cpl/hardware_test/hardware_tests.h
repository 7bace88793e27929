// The Test page's hardware tests as the common protocol runs them, and the
// board access they go through (the library's SCSI commands and the board
// driver's control codes on the selected connection), which a test of the
// page may wrap to play a faulty board.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "include/zardll.h"

class CPpTest;
namespace testpage {
struct HardwareTest;
}

namespace hardwaretests {

struct BoardAccess {
    // A control code to the board driver, buffered in and out; false when it
    // failed.
    std::function<bool(ZAR_BOARD board, uint32_t code, void* in, uint32_t inSize, void* out, uint32_t outSize)> control;
    std::function<int32_t(ZAR_BOARD board, ZAR_SCSI_COMMAND* command)> scsiCommand;
};
// The real board: DeviceIoControl on the connection's board-driver handle,
// ZarScsiCommand.
BoardAccess RealBoard();

// "Run Tests" in its order (the tests built so far).
std::vector<testpage::HardwareTest> GroupTests(CPpTest& page);
testpage::HardwareTest BufferTest(CPpTest& page);
testpage::HardwareTest ScsiTest(CPpTest& page);
testpage::HardwareTest TimecodeTest(CPpTest& page);

}  // namespace hardwaretests
