#include "midi/StoppableWait.h"

namespace StoppableWait
{

bool stopRequested()
{
    return juce::Thread::currentThreadShouldExit();
}

bool sleep (int ms)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + ms;

    for (;;)
    {
        if (stopRequested())
            return false;

        const auto left = end - juce::Time::getMillisecondCounterHiRes();
        if (left <= 0)
            return true;

        juce::Thread::sleep ((int) juce::jmin ((double) sliceMs, std::ceil (left)));
    }
}

bool waitFor (juce::WaitableEvent& event, int ms)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + ms;

    for (;;)
    {
        if (stopRequested())
            return false;

        int slice = sliceMs;
        if (ms >= 0)
        {
            const auto left = end - juce::Time::getMillisecondCounterHiRes();
            if (left <= 0)
                return event.wait (0);
            slice = (int) juce::jmin ((double) sliceMs, std::ceil (left));
        }

        if (event.wait (slice))
            return true;
    }
}

} // namespace StoppableWait
