#pragma once

#include <juce_core/juce_core.h>

/** Waits that end early when the calling juce::Thread is asked to stop.

    JUCE 7 kills a thread that has not ended within its stop limit, so no wait of this program may
    outlast a stop request by more than one slice.
*/
namespace StoppableWait
{
    /** The longest stretch that a wait other than sleep sleeps without looking at the stop request. */
    constexpr int sliceMs = 50;

    /** True when the calling thread is a juce::Thread that has been asked to stop. */
    bool stopRequested();

    /** Sleeps ms milliseconds; returns false (early) once a stop was requested. A stop request
        ends the sleep at once; the sleeping thread does not wake before that or the end. */
    bool sleep (int ms);

    /** Waits for event up to ms milliseconds (ms < 0: no limit) in slices; returns true when it
        was signalled, false on a time-out or a stop request. */
    bool waitFor (juce::WaitableEvent& event, int ms);
}
