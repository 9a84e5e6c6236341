#include "midi/MessageThreadCall.h"
#include "midi/StoppableWait.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace
{
    struct SleepingThread : juce::Thread
    {
        SleepingThread() : juce::Thread ("sleeper") {}
        void run() override { completed = StoppableWait::sleep (60000); }
        std::atomic<bool> completed { true };
    };

    void* returnArgument (void* arg) { return arg; }

    // Asks the message thread for a call while the test (the message thread) is busy in
    // stopThread: the call must be withdrawn, never run, and the thread must end in time.
    struct CallingThread : juce::Thread
    {
        CallingThread() : juce::Thread ("caller") {}
        void run() override
        {
            started.signal();
            result = MessageThreadCall::call (returnArgument, this, &ran);
        }
        juce::WaitableEvent started;
        void* result = this;
        bool ran = true;
    };
}

TEST (StoppableWait, SleepEndsAtAStopRequestWithinASlice)
{
    SleepingThread thread;
    thread.startThread();
    juce::Thread::sleep (20);

    // The sleep is a minute long: a stop that it ignored would take that long (or have the thread
    // killed at the limit), one that ends it takes a slice plus whatever a busy machine adds.
    const auto before = juce::Time::getMillisecondCounterHiRes();
    EXPECT_TRUE (thread.stopThread (30000));
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - before, 10000.0);
    EXPECT_FALSE (thread.completed);
}

TEST (StoppableWait, ASleepingThreadDoesNotWakeBeforeItsEnd)
{
   #if JUCE_LINUX
    // The thread's own count of the times it gave up the processor, around one sleep.
    struct CountingThread : juce::Thread
    {
        CountingThread() : juce::Thread ("counter") {}

        static long switches()
        {
            juce::StringArray lines;
            lines.addLines (juce::File ("/proc/thread-self/status").loadFileAsString());

            for (auto& line : lines)
                if (line.startsWith ("voluntary_ctxt_switches:"))
                    return line.fromFirstOccurrenceOf (":", false, false).trim().getLargeIntValue();

            return -1;
        }

        void run() override
        {
            const auto before = switches();
            completed = StoppableWait::sleep (600);
            woken = switches() - before;
        }

        std::atomic<bool> completed { false };
        std::atomic<long> woken { -1 };
    } thread;

    thread.startThread();
    ASSERT_TRUE (thread.waitForThreadToExit (10000));
    EXPECT_TRUE (thread.completed);

    // A sleep cut into slices would wake a dozen times; reading the count may itself wait once.
    EXPECT_GE (thread.woken, 0);
    EXPECT_LE (thread.woken, 3);
   #else
    GTEST_SKIP() << "counts context switches through /proc";
   #endif
}

TEST (StoppableWait, AStopRequestBeforeTheSleepEndsItAtOnce)
{
    struct LateSleeper : juce::Thread
    {
        LateSleeper() : juce::Thread ("late sleeper") {}
        void run() override
        {
            asked.wait (10000);
            completed = StoppableWait::sleep (60000);
        }
        juce::WaitableEvent asked;
        std::atomic<bool> completed { true };
    } thread;

    thread.startThread();
    thread.signalThreadShouldExit();
    thread.asked.signal();

    // Far below the minute of the sleep, far above a busy machine's delay.
    EXPECT_TRUE (thread.waitForThreadToExit (20000));
    EXPECT_FALSE (thread.completed);
}

TEST (StoppableWait, SleepOutsideAJuceThreadRunsItsLength)
{
    const auto before = juce::Time::getMillisecondCounterHiRes();
    EXPECT_TRUE (StoppableWait::sleep (120));
    EXPECT_GE (juce::Time::getMillisecondCounterHiRes() - before, 119.0);
}

TEST (MessageThreadCall, RunsOnTheMessageThreadAndReturnsItsResult)
{
    struct Caller : juce::Thread
    {
        Caller() : juce::Thread ("caller") {}
        void run() override
        {
            result = MessageThreadCall::call ([] (void* arg) -> void*
            {
                *static_cast<bool*> (arg) = juce::MessageManager::getInstance()->isThisTheMessageThread();
                return arg;
            }, &onMessageThread, &ran);
        }
        bool onMessageThread = false;
        bool ran = false;
        void* result = nullptr;
    } caller;

    caller.startThread();
    ASSERT_TRUE (TestSupport::runMessageLoopUntil ([&] { return ! caller.isThreadRunning(); }, 30000));
    EXPECT_TRUE (caller.ran);
    EXPECT_TRUE (caller.onMessageThread);
    EXPECT_EQ (caller.result, &caller.onMessageThread);
}

TEST (MessageThreadCall, AStoppedCallerWithdrawsItsCallWhichThenNeverRuns)
{
    CallingThread caller;
    caller.startThread();
    ASSERT_TRUE (caller.started.wait (30000));
    juce::Thread::sleep (20);

    // The message thread does not dispatch while it waits here, as in a real shut-down: a call
    // that was not withdrawn would wait for it for ever, and the thread would be killed.
    EXPECT_TRUE (caller.stopThread (20000));
    EXPECT_FALSE (caller.ran);
    EXPECT_EQ (caller.result, nullptr);

    bool ranLater = false;
    TestSupport::runMessageLoopUntil ([&] { return ranLater; }, 200);
    EXPECT_FALSE (caller.ran);
}
