// The protocol every hardware test follows, and "Run Tests": pass numbers,
// "Passed.", the failure banner, repetition and abort.
#include <algorithm>
#include <string>

#include "test_page.h"

using namespace testpage;

namespace {

const char kFailedBanner[] = "***** FAILED *****";

}  // namespace

bool CPpTest::RunTest(const HardwareTest& test)
{
    PumpMessages();
    UpdateData(TRUE);
    ::EnableWindow(::GetDlgItem(m_hWnd, test.button), TRUE);
    if (test.acquire && !test.acquire()) return false;
    bool passed = false;
    if (!test.prepare || test.prepare()) {
        m_running = true;
        // A count below 1 would never be used up: such a run is one pass.
        int budget = !m_groupRun && m_repeatMode == kCounted ? std::max(m_repeatCount, 1) : 1;
        int pass = 1;
        SetBusy(1, false);
        for (;;) {
            if (!m_groupRun && m_repeatMode != kSingleTest) PrintLine(std::to_string(pass++));
            PrintLine(test.title);
            if (test.pass() != Step::kPassed) break;
            PrintLine("Passed.");
            passed = true;
            PumpMessages();
            if (m_groupRun || m_repeatMode == kSingleTest) break;
            if (m_repeatMode == kCounted && --budget == 0) {
                m_running = false;
                break;
            }
            if (!m_running) break;
        }
    }
    if (!passed) {
        PrintLine(kFailedBanner);
        // In a repeating mode a failure also ends "Run Tests".
        if (m_repeatMode != kSingleTest) m_groupRun = false;
    }
    SetBusy(0, false);
    if (test.finish) test.finish();
    return passed;
}

void CPpTest::RunGroup()
{
    if (!UpdateData(TRUE)) return;
    m_groupRun = true;
    int budget = m_repeatMode == kCounted ? std::max(m_repeatCount, 1) : 1;
    int pass = 1;
    do {
        SetDlgItemText(kLog, "");
        PrintLine(std::to_string(pass++));
        for (const HardwareTest& test : m_groupTests) {
            SetBusy(1, true);
            RunTest(test);
            PumpMessages();
            if (!m_groupRun) break;
        }
        if (!m_groupRun) break;
        PumpMessages();
        if (m_repeatMode != kInfiniteLoop && --budget == 0) break;
    } while (m_groupRun);
    m_groupRun = false;
    SetBusy(0, false);
}
