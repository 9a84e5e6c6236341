// JUCE's own view of the X connection (its display and its Xlib entry points) is needed here.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "app/XEventQueueWatch.h"

#if JUCE_LINUX || JUCE_BSD

namespace
{
    ::Display* juceDisplay()
    {
        auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
        return windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
    }

    /** A window of this program, to receive the wake-up event (JUCE ignores a client message of a
        type it does not know). */
    ::Window anyProgramWindow()
    {
        auto& desktop = juce::Desktop::getInstance();

        for (int i = 0; i < desktop.getNumComponents(); ++i)
            if (auto* peer = desktop.getComponent (i)->getPeer())
                return (::Window) peer->getNativeHandle();

        return 0;
    }
}

XEventQueueWatch::XEventQueueWatch()
{
    startTimer (intervalMs);
}

XEventQueueWatch::~XEventQueueWatch()
{
    stopTimer();
}

bool XEventQueueWatch::check()
{
    auto* display = juceDisplay();

    if (display == nullptr)
        return false;   // no window has been made yet

    auto* x11 = juce::X11Symbols::getInstance();
    juce::XWindowSystemUtilities::ScopedXLock lock;

    // Interned once: the request waits for its reply, and whatever that reply strands is found
    // by the next look.
    if (wakeAtom == 0)
        wakeAtom = x11->xInternAtom (display, "BRENLO_EVENT_QUEUE_WAKE", False);

    // QueuedAlready only counts what Xlib holds: no request, no reading from the socket.
    if (x11->xEventsQueued (display, QueuedAlready) == 0)
        return false;

    const auto window = anyProgramWindow();

    if (window == 0)
        return false;

    XEvent wake {};
    wake.xclient.type = ClientMessage;
    wake.xclient.display = display;
    wake.xclient.window = window;
    wake.xclient.message_type = (Atom) wakeAtom;
    wake.xclient.format = 32;

    x11->xSendEvent (display, window, False, NoEventMask, &wake);
    x11->xFlush (display);
    return true;
}

#endif
