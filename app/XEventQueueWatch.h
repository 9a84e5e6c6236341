#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#if JUCE_LINUX || JUCE_BSD

/** Hands on the X events that a reply left waiting in the display connection's queue.

    JUCE reads X events when the connection's socket becomes readable. A request that waits for a
    reply elsewhere on the message thread (JUCE's focus check asks for a window property about
    every 1.7 s) also reads every event that came before the reply into Xlib's queue, where no
    readable socket announces them: a close request or a click arriving in that moment waits for
    the server's next event, and with the pointer at rest none may come. A few times a second this
    watch looks at the queue, without any traffic to the server, and when events wait there it
    sends one harmless event of its own to a window of the program; its arrival wakes the loop,
    which then reads them all in order. */
class XEventQueueWatch final : private juce::Timer
{
public:
    XEventQueueWatch();
    ~XEventQueueWatch() override;

    /** Looks at the queue once, as the timer does: true when events were waiting (the loop has
        then been woken). */
    bool check();

    /** How often the queue is looked at: the longest an event can wait in it. */
    static constexpr int intervalMs = 200;

private:
    void timerCallback() override { check(); }

    unsigned long wakeAtom = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (XEventQueueWatch)
};

#endif
