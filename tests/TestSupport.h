#pragma once

#include <juce_events/juce_events.h>
#include <functional>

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
        TemporaryFolder()
            : folder (juce::File::getSpecialLocation (juce::File::tempDirectory)
                          .getNonexistentChildFile ("brenlo-test", "", false))
        {
            folder.createDirectory();
        }
        ~TemporaryFolder() { folder.deleteRecursively(); }

        juce::File folder;
    };
}
