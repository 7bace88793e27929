// The machine host's server: client processes attach over a Unix socket in
// the machine folder and their system calls run here, in the kernel of the
// machine this process booted, each client thread served by a host thread
// that runs in that client's NT process. See platform/HOSTMODE.txt.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace host {

// Makes this process the one host of 'folder' (until it ends): false, with
// the process that serves it, when another does. StartServer claims the
// folder itself; a host claims it before it boots the machine, so that a
// second one never opens the drive images. *heldByAnother (when given) says
// whether the refusal was another process's claim, rather than a folder
// this one cannot use (not a folder, not writable).
bool ClaimFolder(const std::string& folder, std::string* why, bool* heldByAnother = nullptr);
// Listens on <folder>/host.sock (mode 0600, the owner's only) for clients.
// The machine must be running; false with the reason when the socket cannot
// be made.
bool StartServer(const std::string& folder, std::string* why);
// Ends every client process (their handles closed, their requests
// cancelled), closes the socket and joins the server's threads. Called
// before the machine shuts down.
void StopServer();
bool ServerRunning();
// How long a new connection may take to say hello before it is closed
// (30 s unless set; a test of the bound shortens it).
void SetHelloPatience(std::chrono::milliseconds patience);
// How long a client's memory thread may run without sending a byte of a
// reply it owes before it is taken for gone (30 s unless set; a test of the
// bound changes it, and a wait under way follows the change).
void SetMemoryReplyPatience(std::chrono::milliseconds patience);

// Whether the client process 'token' has read-only copies of sections that
// the shared 10 ms round brings up to date (false: none, or ones the paced
// thread takes in turn, so that they never hold up the round).
bool MirrorsInQuickRound(uint32_t token);
// Client processes attached now. A client counts no more here once its
// end has begun, which is before the host has closed what it held.
int ClientProcessCount();
// Clients whose end has begun and whose handles the host is still closing
// (their files' cleanup and close, their sections, their requests
// cancelled): none once every ended client has been ended whole.
int EndingClientCount();
// Connections open now (each a thread of a client, served by a host thread).
int ConnectionCount();
// What clients' synchronous calls make the host hold now past the calls
// themselves: copies drivers keep, replies not taken, large calls running.
size_t SynchronousCallBytes();
// Of those, what drivers keep and replies not taken: a large call counts
// here only once its driver has it (a watch is in the drive's list), not
// while it is still on its way there.
size_t KeptSynchronousCallBytes();

}  // namespace host
