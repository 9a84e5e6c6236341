// One main for every test executable: JUCE is initialised on the test's main thread, which is
// therefore the message thread; tests that need messages dispatched run the loop themselves
// (TestSupport.h).
#include "TestPlatform.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>
#include <cstdlib>
#include <fstream>
#include <iostream>

int main (int argc, char** argv)
{
    // Under Wine a process that Wine never started and a test that failed can both end at once
    // with nothing printed; the mark, left before anything else, tells them apart
    // (tools/windows/wine-run.sh --test-process).
    if (const char* mark = std::getenv ("BRENLO_TEST_STARTED_MARK"))
        std::ofstream startedMark (mark);

    testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;

    // Without a message loop every test that waits for a callback would time out one by one and
    // blame the code under test; the process did not get its platform, so it says so and stops.
    // Listing the tests (at build time, without a display) needs no messages.
    if (const auto problem = TestPlatform::messageLoopProblem(); ! problem.empty() && ! GTEST_FLAG_GET (list_tests))
    {
        std::cerr << "test main: did not start: " << problem << std::endl;
        return 2;
    }

    return RUN_ALL_TESTS();
}
