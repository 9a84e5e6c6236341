#include "midi/StoppableWait.h"

namespace StoppableWait
{

bool stopRequested()
{
    return juce::Thread::currentThreadShouldExit();
}

namespace
{
    /** Signals an event when the calling juce::Thread is asked to stop, while the object lives.
        The thread's listener list is locked while it calls, so once this object has removed
        itself no call can reach it. */
    class StopSignal final : private juce::Thread::Listener
    {
    public:
        explicit StopSignal (juce::WaitableEvent& eventToSignal)
            : event (eventToSignal), thread (juce::Thread::getCurrentThread())
        {
            if (thread != nullptr)
                thread->addListener (this);
        }

        ~StopSignal() override
        {
            if (thread != nullptr)
                thread->removeListener (this);
        }

    private:
        void exitSignalSent() override   { event.signal(); }

        juce::WaitableEvent& event;
        juce::Thread* const thread;

        JUCE_DECLARE_NON_COPYABLE (StopSignal)
    };
}

bool sleep (int ms)
{
    // One wait that a stop request ends, not slices: a thread that sleeps wakes only when its
    // sleep is over, which keeps an idle program idle.
    const auto end = juce::Time::getMillisecondCounterHiRes() + ms;
    juce::WaitableEvent stopped;
    const StopSignal signal (stopped);

    for (;;)
    {
        if (stopRequested())
            return false;

        const auto left = end - juce::Time::getMillisecondCounterHiRes();
        if (left <= 0)
            return true;

        stopped.wait ((int) std::ceil (left));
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
