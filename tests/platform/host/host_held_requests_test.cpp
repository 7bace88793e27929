// Synchronous requests of many threads of a client on one handle of the
// host test's device, the first held by the driver and the others queued
// behind it for the handle's lock: beside the synchronous watches, the
// same ends for a driver's own held request. Each completed in turn, the
// client killed, or the client told to stop (a console's Ctrl+Break): every
// request ends, the driver holds nothing, the host's connections come back
// to where they were, and the next client is served whole.
//
// The machine, the host and the test's driver are the host tests' shared
// set-up.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/host_server.h"
#include "tests/platform/host/host_test_fixture.h"

namespace {

using namespace hostfixture;

const bool registered = (::testing::AddGlobalTestEnvironment(new HostEnvironment), true);

hosttest::Child HeldClient(std::vector<std::string> args)
{
    return hosttest::Child(WATCH_END_CLIENT_PATH, args, folder);
}

TEST(HeldRequestsOfManyThreads, EveryRequestEndsWhateverEndsThemAndTheNextClientIsServed)
{
    enum class End { CompletedInTurn, Killed, ToldToStop };
    const int connections = host::ConnectionCount();
    for (End end : {End::CompletedInTurn, End::Killed, End::ToldToStop}) {
        for (int threads : {1, 2, 3}) {
            static const char* names[] = {"completed in turn", "killed", "told to stop"};
            SCOPED_TRACE(std::string(names[int(end)]) + " with " + std::to_string(threads) + " threads");
            hosttest::Child client = HeldClient({"pend", std::to_string(threads)});
            ASSERT_EQ(client.Line(), "pending");
            ASSERT_TRUE(hosttest::Eventually([] { return PendingCount() == 1; }));
            if (end == End::CompletedInTurn) {
                for (int i = 0; i < threads; i++) {
                    ASSERT_TRUE(hosttest::Eventually([] { return PendingCount() == 1; })) << "request " << i;
                    CompletePending(ULONG(100 + i));
                    EXPECT_EQ(client.Line(), "done " + std::to_string(100 + i));
                }
                EXPECT_EQ(client.Line(), "done");
                EXPECT_EQ(client.Wait(), 0);
            } else {
                if (end == End::Killed) client.Kill();
                else client.Signal(SIGTERM);
                client.Wait();
            }
            // Bounded on the wall clock: on the real clock the machine always
            // moves, and a host that never lets go would keep this waiting.
            const bool letGo = hosttest::Eventually(
                [&] {
                    return PendingCount() == 0 && host::ClientProcessCount() == 0 &&
                           host::ConnectionCount() == connections;
                },
                20000);
            EXPECT_TRUE(letGo) << "held " << PendingCount() << ", clients " << host::ClientProcessCount()
                               << ", connections " << host::ConnectionCount() << " of " << connections;
            std::printf("%s, %d threads: held %zu, clients %d, connections %d of %d\n", names[int(end)], threads,
                        PendingCount(), host::ClientProcessCount(), host::ConnectionCount(), connections);
            if (!letGo) {
                // What the ended client left held is let go (a request of it
                // queued behind the held one may come to the driver after
                // it), and the case ends here: the rows after it would find
                // the driver holding what is not theirs.
                for (int i = 0; i < 50; i++) {
                    CompletePending(0);
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                return;
            }
            // The next ordinary client: an echo, and a held request completed.
            hosttest::Child bystander = Client({"echo"});
            EXPECT_EQ(bystander.Line(), "echo ok");
            EXPECT_EQ(bystander.Wait(), 0);
            hosttest::Child next = HeldClient({"pend", "1"});
            EXPECT_EQ(next.Line(), "pending");
            ASSERT_TRUE(hosttest::Eventually([] { return PendingCount() == 1; }));
            CompletePending(7);
            EXPECT_EQ(next.Line(), "done 7");
            EXPECT_EQ(next.Line(), "done");
            EXPECT_EQ(next.Wait(), 0);
            if (HasFatalFailure()) return;
        }
    }
}

}  // namespace
