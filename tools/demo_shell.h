// The demo's shell-extensions section: the shell stand-in registers the
// Details page and the info tip, shows the Details page of the clip the
// disk recorder took (before and after a play, as pictures) and prints the
// clip's info tip.
#pragma once

#include <string>

struct DemoShellContext {
    std::string machineFolder;  // pictures go to <machineFolder>/output
};

void ShowShellExtensions(const DemoShellContext& context);
