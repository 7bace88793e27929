// kiv-control-panel: the Control Panel of a machine. Run as a client of a
// machine host (ZAR_MACHINE names a served machine folder), it loads
// KivControlPanel.cpl as the Control Panel does, opens its sheet, shows
// every page of board 0 and writes each as a PNG picture into the machine
// folder's output/.
#include <cstdio>
#include <cstdlib>

#include "tools/demo_control_panel.h"

int main()
{
    const char* folder = std::getenv("ZAR_MACHINE");
    if (!folder || !*folder) {
        std::fprintf(stderr, "kiv-control-panel: ZAR_MACHINE must name the machine folder of a running host\n");
        return 2;
    }
    const ControlPanelRun run = RunControlPanel(folder);
    PrintControlPanelRun(run);
    return run.error.empty() ? 0 : 1;
}
