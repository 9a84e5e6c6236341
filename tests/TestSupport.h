#pragma once

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>
#include <functional>

#include "TestPlatform.h"

namespace TestSupport
{
    /** Dispatches messages on the calling (message) thread until done() holds or timeoutMs passed;
        returns done(). */
    inline bool runMessageLoopUntil (std::function<bool()> done, int timeoutMs)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        while (! done())
        {
            if (juce::Time::getMillisecondCounter() >= end)
                return done();
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        }
        return true;
    }

    /** A fresh temporary folder, removed with the object. */
    struct TemporaryFolder
    {
        // ctest runs tests in parallel processes: the name carries the process id and a random
        // part so that two processes never pick the same folder.
        TemporaryFolder()
            : folder (juce::File::getSpecialLocation (juce::File::tempDirectory)
                          .getChildFile ("brenlo-test-" + juce::String (TestPlatform::processId())
                                         + "-" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()))
                          .getNonexistentSibling (false))
        {
            folder.createDirectory();
        }
        ~TemporaryFolder() { folder.deleteRecursively(); }

        juce::File folder;
    };
}
