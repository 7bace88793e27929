// Guarded calls into outside libraries: a per-thread chain of sigsetjmp
// frames and a SIGSEGV/SIGBUS handler that jumps to the thread's innermost
// frame. A fault the guards do not own (no frame on the thread, or the
// thread inside a system call the frame was not set in) goes on to
// whatever handled the signal before us: the kernel layer's own handler,
// a sanitizer's report, or the default core dump, so real crashes still
// crash. The handler is installed on first use, after a sanitizer's
// installation at start-up, and chains to it.
#include "fault_guard.h"

#include <csetjmp>
#include <csignal>
#include <mutex>

#include "w32_seam.h"

namespace {

struct GuardFrame {
    sigjmp_buf jump;
    GuardFrame* previous;
    unsigned kernelDepth;  // system calls the thread was inside when the guard began
};

// Trivially initialised, so the signal handler reads them without a
// thread-local constructor.
thread_local GuardFrame* innermostGuard = nullptr;
thread_local unsigned kernelDepth = 0;

struct sigaction previousSegv;
struct sigaction previousBus;
std::once_flag installed;

void PassOn(int signal, siginfo_t* info, void* context)
{
    const struct sigaction& previous = signal == SIGBUS ? previousBus : previousSegv;
    if (previous.sa_flags & SA_SIGINFO) {
        if (previous.sa_sigaction) {
            previous.sa_sigaction(signal, info, context);
            return;
        }
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
        return;
    }
    // Returning re-runs the faulting access, which now ends the process the
    // ordinary way.
    std::signal(signal, SIG_DFL);
}

void OnFault(int signal, siginfo_t* info, void* context)
{
    GuardFrame* frame = innermostGuard;
    if (frame && frame->kernelDepth == kernelDepth) {
        innermostGuard = frame->previous;
        siglongjmp(frame->jump, 1);
    }
    PassOn(signal, info, context);
}

void InstallFaultHandler()
{
    std::call_once(installed, [] {
        struct sigaction action {};
        action.sa_sigaction = OnFault;
        sigemptyset(&action.sa_mask);
        // NODEFER: a jump out of the handler leaves the signal unblocked
        // without saving and restoring the mask on every guarded call.
        action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
        sigaction(SIGSEGV, &action, &previousSegv);
        sigaction(SIGBUS, &action, &previousBus);
    });
}

}  // namespace

namespace w32 {

KernelCallMark::KernelCallMark() { ++kernelDepth; }
KernelCallMark::~KernelCallMark() { --kernelDepth; }

bool RunGuardedCall(void (*body)(void* context), void* context)
{
    InstallFaultHandler();
    GuardFrame frame;
    frame.previous = innermostGuard;
    frame.kernelDepth = kernelDepth;
    if (sigsetjmp(frame.jump, 0) != 0) return false;
    innermostGuard = &frame;
    try {
        body(context);
    } catch (...) {
        innermostGuard = frame.previous;
        throw;
    }
    innermostGuard = frame.previous;
    return true;
}

}  // namespace w32
