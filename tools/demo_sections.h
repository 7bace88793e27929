// The demo's sections, run one after another. Each begins its part of the
// verdicts. A section that throws fails a check of its own, with what it
// threw, and the next one runs: the demo always reaches its shutdown and
// its summary. While a section runs, a line every so often of the host's
// own time says that it still does (a section can take minutes on a slow
// host and print nothing meanwhile); those lines change no outcome.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

struct DemoSection {
    std::string name;
    std::function<void()> show;
};

struct SectionProgress {
    // Host time between two lines about a section that still runs.
    std::chrono::milliseconds every{std::chrono::seconds(10)};
    FILE* out = stdout;
};

void RunDemoSections(const std::vector<DemoSection>& sections, const SectionProgress& progress = {});
