/*
 * Runs a function on the message thread and blocks the caller until it has run or the calling
 * thread is asked to stop. Caller and posted lambda share one PendingCall through a shared_ptr.
 * Its lock keeps the caller's final withdrawal and the lambda's run apart, so fn either finishes
 * before the caller reads the result or never runs.
 */
#include "midi/MessageThreadCall.h"
#include "midi/StoppableWait.h"

#include <atomic>

namespace MessageThreadCall
{

namespace
{
    // Shared by the caller and the posted message; whichever outlives the other frees it.
    struct PendingCall
    {
        juce::MessageCallbackFunction* fn = nullptr;
        void* arg = nullptr;
        void* result = nullptr;
        bool withdrawn = false;
        bool ran = false;
        juce::CriticalSection lock;   // held while the call runs, so a withdrawal waits for it
        juce::WaitableEvent finished { true };
    };

    std::atomic<int> posts { 0 };
}

int postedCalls()
{
    return posts.load();
}

void* call (juce::MessageCallbackFunction* fn, void* arg, bool* ran)
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();

    // With no message manager, or already on the message thread, fn runs here at once and nothing
    // is posted.
    if (mm == nullptr || mm->isThisTheMessageThread())
    {
        if (ran != nullptr)
            *ran = true;
        return fn (arg);
    }

    auto pending = std::make_shared<PendingCall>();
    pending->fn = fn;
    pending->arg = arg;

    const bool posted = juce::MessageManager::callAsync ([pending]
    {
        const juce::ScopedLock sl (pending->lock);
        if (pending->withdrawn)
            return;

        pending->result = pending->fn (pending->arg);
        pending->ran = true;
        pending->finished.signal();
    });

    if (posted)
        ++posts;

    if (posted)
        StoppableWait::waitFor (pending->finished, -1);

    const juce::ScopedLock sl (pending->lock);
    // A call that has not run by now is marked withdrawn under the lock; if the lambda is dequeued
    // later, it returns without calling fn.
    pending->withdrawn = ! pending->ran;

    if (ran != nullptr)
        *ran = pending->ran;

    return pending->ran ? pending->result : nullptr;
}

} // namespace MessageThreadCall
