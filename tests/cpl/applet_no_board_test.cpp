// The applet on a machine whose board drivers never started: a double-click
// says so once and shows nothing else.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "cpl/applet.h"
#include "cpl/applet_strings.h"
#include "platform/host/embedded_machine.h"
#include "platform/user/script.h"
#include "tests/support/folder_claim.h"

namespace {

// The handle this program registers the applet's resources under, passed to
// RegisterAppletResources before the double-click.
HINSTANCE const kModule = reinterpret_cast<HINSTANCE>(0x6163);

// The machine is booted with only its folder set: no PCI layout and no drivers, so no board device
// can be opened.
class NoBoardMachine : public ::testing::Environment {
public:
    void SetUp() override
    {
        folder_ = (std::filesystem::temp_directory_path() / ("applet-no-board-" + std::to_string(getpid()))).string();
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        std::string why;
        ASSERT_TRUE(claim_.Claim(folder_, &why)) << why;
        embedded::MachineOptions options;
        options.folder = folder_;
        ASSERT_TRUE(embedded::BootMachine(options, &why)) << why;
    }
    void TearDown() override
    {
        embedded::ShutdownMachine();
        claim_.Release();
        std::filesystem::remove_all(folder_);
    }

private:
    std::string folder_;
    FolderClaim claim_;
};
// Kept in a namespace-scope bool so the environment is added during static initialisation, before
// any test runs.
const bool machine = (::testing::AddGlobalTestEnvironment(new NoBoardMachine), true);

TEST(AppletWithoutBoards, ADoubleClickSaysNoDeviceOpenedAndShowsNothingElse)
{
    InitCommonControls();
    RegisterAppletResources(kModule);
    bool sheetShown = false;
    // Runs only if a sheet's modal loop ever goes idle; it records that and presses Cancel so a
    // wrongly shown sheet cannot hang the test.
    user::script::SetIdleSteps({[&](HWND sheet) {
        sheetShown = true;
        ::SendMessageA(sheet, PSM_PRESSBUTTON, PSBTN_CANCEL, 0);
    }});
    // The error box is answered with OK so it cannot block; answering is switched off again right
    // after.
    user::script::AnswerMessageBoxes(IDOK);
    EXPECT_EQ(AppletMessage(nullptr, CPL_DBLCLK, 0, 0), 0);
    user::script::AnswerMessageBoxes(0);
    user::script::ClearIdleSteps();
    EXPECT_FALSE(sheetShown);
    const auto boxes = user::script::TakeAnsweredMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text,
              "Failed to open a Solvane hardware device.\r\nPlease make sure all the drivers are started up properly.");
    // Any box shown while answering was off would be listed here, so an empty list means no second
    // box.
    EXPECT_TRUE(user::script::TakeUnexpectedMessageBoxes().empty());
    EXPECT_FALSE(HardwareManagerApp().Monitor().Running());
}

}  // namespace
