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

    const auto before = juce::Time::getMillisecondCounterHiRes();
    EXPECT_TRUE (thread.stopThread (2000));
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - before, 1000.0);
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
    ASSERT_TRUE (TestSupport::runMessageLoopUntil ([&] { return ! caller.isThreadRunning(); }, 5000));
    EXPECT_TRUE (caller.ran);
    EXPECT_TRUE (caller.onMessageThread);
    EXPECT_EQ (caller.result, &caller.onMessageThread);
}

TEST (MessageThreadCall, AStoppedCallerWithdrawsItsCallWhichThenNeverRuns)
{
    CallingThread caller;
    caller.startThread();
    caller.started.wait (5000);
    juce::Thread::sleep (20);

    // The message thread does not dispatch while it waits here, as in a real shut-down.
    EXPECT_TRUE (caller.stopThread (2000));
    EXPECT_FALSE (caller.ran);
    EXPECT_EQ (caller.result, nullptr);

    bool ranLater = false;
    TestSupport::runMessageLoopUntil ([&] { return ranLater; }, 200);
    EXPECT_FALSE (caller.ran);
}
