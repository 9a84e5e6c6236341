#pragma once

// Tells whether a juce::Thread was killed by force while the watch lived: juce::Thread::stopThread
// writes "!! killing thread by force !!" to the current juce::Logger just before it kills a thread
// that outlasted its stop limit. A wait that ignores the stop request shows up here however slow
// the machine, where a bound on the time of the stop would have to guess the machine's speed.

#include <juce_core/juce_core.h>
#include <mutex>

namespace TestSupport
{
    class ForcedStopWatch final : private juce::Logger
    {
    public:
        ForcedStopWatch() : previous (juce::Logger::getCurrentLogger())   { juce::Logger::setCurrentLogger (this); }
        ~ForcedStopWatch() override                                         { juce::Logger::setCurrentLogger (previous); }

        /** How many threads were killed by force so far. */
        int killedThreads() const
        {
            const std::lock_guard<std::mutex> l (lock);
            return killed;
        }

    private:
        void logMessage (const juce::String& message) override
        {
            {
                const std::lock_guard<std::mutex> l (lock);
                if (message.contains ("killing thread by force"))
                    ++killed;
            }

            juce::Logger::outputDebugString (message);   // what JUCE does without a logger
        }

        juce::Logger* const previous;
        mutable std::mutex lock;
        int killed = 0;
    };
}
