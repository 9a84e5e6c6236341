// One main for every test executable: JUCE is initialised on the test's main thread, which is
// therefore the message thread; tests that need messages dispatched run the loop themselves
// (TestSupport.h).
#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
