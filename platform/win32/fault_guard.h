// Calls into code this system does not own (an outside library bound with
// GetProcAddress) made so that a memory fault inside them fails the call
// instead of ending the process, as a Windows program's structured
// exception handler around such a call does. Only faults raised while the
// guarded call runs on this thread are caught; a fault anywhere else ends
// the process as before.
#pragma once

#include <type_traits>
#include <utility>

namespace w32 {

// Runs body(context) on this thread: false when an access violation or bus
// error inside it cut it short (nothing after the faulting instruction ran,
// and no destructor of the interrupted frames), true when it returned.
// Guards nest; the innermost one catches.
bool RunGuardedCall(void (*body)(void* context), void* context);

// RunGuarded(call) with a callable: its result in *result when it returned.
template <typename Call>
bool RunGuarded(Call&& call)
{
    return RunGuardedCall([](void* context) { (*static_cast<std::remove_reference_t<Call>*>(context))(); },
                          const_cast<void*>(static_cast<const void*>(&call)));
}

// A call into the library with the value it answers, or 'failure' when it
// faulted.
template <typename Result, typename Call>
Result GuardedResult(Result failure, Call&& call)
{
    Result result = failure;
    auto body = [&] { result = call(); };
    if (!RunGuarded(body)) return failure;
    return result;
}

}  // namespace w32
