#pragma once

#include <juce_events/juce_events.h>

/** A synchronous call on the message thread that its caller can give up.

    juce::MessageManager::callFunctionOnMessageThread waits for ever, which deadlocks when the
    message thread is itself inside stopThread, waiting for the caller. This call posts the function
    with callAsync and waits for it in slices; once the calling juce::Thread is asked to stop it
    withdraws the call, and a withdrawn call never runs. A call that has started always finishes
    before the caller returns, so nothing the function uses is released under it.
*/
namespace MessageThreadCall
{
    /** Runs fn (arg) on the message thread and returns its result, or null when the call was
        withdrawn (ran is then false). On the message thread itself fn runs at once. */
    void* call (juce::MessageCallbackFunction* fn, void* arg, bool* ran = nullptr);

    /** How many calls have been posted to the message thread so far, each counted once it stands
        in the queue: a test waits for it to queue something behind a call that is waiting. */
    int postedCalls();
}
