// What the host tests read from a machine host and its take_client
// processes: a take's two lines, and the host's own account of the time
// its machine waited, said as it stops.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "tests/platform/host/child_process.h"

namespace hosttest {

// The host's lines until one begins with 'start' (blank lines among them),
// waited for as long as the machine moves; what it said meanwhile is added
// to 'said'. "" when its output ended first, or the machine stood still
// (then 'said' ends with what was last seen).
inline std::string LineStarting(Child& host, const std::string& start, std::string* said)
{
    for (;;) {
        const std::string line = host.Line();
        // A host that ended (or never came up, or stopped moving) says no more.
        if (line.empty() && (host.OutputEnded() || host.Stalled())) {
            *said += host.LastSeen() + "\n";
            return std::string();
        }
        *said += line + "\n";
        if (line.rfind(start, 0) == 0) return line;
    }
}

// One take of a take_client, as it reports it.
struct Take {
    std::string took, read;
    int asked = 0, kept = -1, stop = -1, stored = -1, whole = -2;
    bool parsed = false;
};

// Reads clip 'clip''s two lines (after its "recording" line).
inline Take ReadTake(Child& client)
{
    Take t;
    t.took = client.Line();
    t.read = client.Line();
    int n = -1, n2 = -1;
    t.parsed = std::sscanf(t.took.c_str(), "clip %d: asked %d kept %d stop %d", &n, &t.asked, &t.kept, &t.stop) == 4 &&
               std::sscanf(t.read.c_str(), "clip %d read back: %d stored, %d whole", &n2, &t.stored, &t.whole) == 3;
    return t;
}

// A take that came to its end kept its whole range: the status, the stop
// and the clip agree, and every field decodes whole.
inline void ExpectWhole(const Take& t)
{
    ASSERT_TRUE(t.parsed) << t.took << " / " << t.read;
    EXPECT_EQ(t.stop, 0) << t.took;
    EXPECT_EQ(t.kept, t.asked) << t.took;
    EXPECT_EQ(t.stored, t.asked) << t.read;
    EXPECT_EQ(t.whole, t.stored) << t.read;
}

// The host's line as it stops: the machine time it served and the time its
// machine waited, all of it and the part for the client threads it woke.
struct Served {
    double machine = 0, waited = 0, itself = 0, clients = 0;
    bool parsed = false;
};
inline Served ParseServed(const std::string& line)
{
    Served s;
    s.parsed = std::sscanf(line.c_str(),
                           "Machine host served %lf s of machine time; its time waited %lf s for its host: %lf s for "
                           "itself, %lf s for client threads it woke",
                           &s.machine, &s.waited, &s.itself, &s.clients) == 4;
    return s;
}

}  // namespace hosttest
