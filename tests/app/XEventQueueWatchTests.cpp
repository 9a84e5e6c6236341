// Events that a reply leaves in the X connection's queue still reach their window.
#include <gtest/gtest.h>   // before Xlib's headers, whose macros (None, Bool) it would trip over

#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "TestSupport.h"
#include "app/XEventQueueWatch.h"

#if JUCE_LINUX || JUCE_BSD

namespace
{
    struct ClickTarget : juce::Component
    {
        ClickTarget()
        {
            setBounds (100, 100, 200, 100);
            addToDesktop (0);
            setVisible (true);
        }

        ~ClickTarget() override { removeFromDesktop(); }

        void mouseDown (const juce::MouseEvent&) override { ++clicks; }

        int clicks = 0;
    };

    ::Display* display() { return juce::XWindowSystem::getInstance()->getDisplay(); }

    int eventsWaitingInXlib()
    {
        juce::XWindowSystemUtilities::ScopedXLock lock;
        return juce::X11Symbols::getInstance()->xEventsQueued (display(), QueuedAlready);
    }

    /** Sends the window a click as the server delivers one, then waits for a reply from outside
        the event loop, as JUCE's focus check does: the click is read into Xlib's queue while the
        reply is awaited, and the socket has nothing left to announce it. */
    void strandAClick (juce::Component& target)
    {
        auto* x11 = juce::X11Symbols::getInstance();
        const auto window = (::Window) target.getPeer()->getNativeHandle();
        juce::XWindowSystemUtilities::ScopedXLock lock;

        for (const int type : { ButtonPress, ButtonRelease })
        {
            XEvent click {};
            click.xbutton.type = type;
            click.xbutton.display = display();
            click.xbutton.window = window;
            click.xbutton.root = x11->xDefaultRootWindow (display());
            click.xbutton.x = 20;
            click.xbutton.y = 20;
            click.xbutton.button = Button1;
            click.xbutton.state = type == ButtonRelease ? Button1Mask : 0;
            click.xbutton.same_screen = True;
            x11->xSendEvent (display(), window, False, NoEventMask, &click);
        }

        x11->xSync (display(), False);
    }

    /** Long enough for a busy machine: the waits end as soon as the thing is there. */
    constexpr int busyMachineLimitMs = 60000;

    /** The window is on screen and the server has nothing more to say about it. */
    bool settle (ClickTarget& target)
    {
        const bool showing = TestSupport::runMessageLoopUntil ([&] { return target.isShowing(); }, busyMachineLimitMs);
        TestSupport::runMessageLoopUntil ([] { return false; }, 300);
        return showing;
    }
}

TEST (XEventQueueWatch, AClickLeftWaitingInXlibsQueueByAReplyStillReachesItsWindow)
{
    ASSERT_NE (display(), nullptr);

    XEventQueueWatch watch;
    ClickTarget target;
    ASSERT_TRUE (settle (target));

    for (int round = 1; round <= 3; ++round)
    {
        SCOPED_TRACE (round);
        strandAClick (target);
        ASSERT_GT (eventsWaitingInXlib(), 0);

        EXPECT_TRUE (TestSupport::runMessageLoopUntil ([&] { return target.clicks == round; }, busyMachineLimitMs));
        EXPECT_EQ (eventsWaitingInXlib(), 0);
    }
}

TEST (XEventQueueWatch, WakesTheLoopOnlyWhenEventsWait)
{
    ASSERT_NE (display(), nullptr);

    XEventQueueWatch watch;
    ClickTarget target;
    ASSERT_TRUE (settle (target));

    // The watch's first look asks the server for its atom, and the reply may strand events that
    // the server sent late (a loaded machine need not have run the watch's timer by now): that
    // look is made before the queue is drained, so the look checked below makes no request.
    watch.check();

    // JUCE's own replies may strand events too; once the loop has read them, nothing waits.
    ASSERT_TRUE (TestSupport::runMessageLoopUntil ([] { return eventsWaitingInXlib() == 0; }, busyMachineLimitMs));
    EXPECT_FALSE (watch.check());

    strandAClick (target);
    EXPECT_TRUE (watch.check());
    EXPECT_TRUE (TestSupport::runMessageLoopUntil ([&] { return target.clicks == 1; }, busyMachineLimitMs));
}

#endif
