#include "app/RepaintPump.h"

RepaintPump::RepaintPump (juce::Component& window)
    : vBlanks (std::make_unique<juce::VBlankAttachment> (&window, [this] { vBlankSeen = true; }))
{
    startTimer (intervalMs);
}

RepaintPump::~RepaintPump()
{
    stopTimer();
}

void RepaintPump::timerCallback()
{
    if (vBlankSeen)
    {
        // The display paces the repaints; the attachment goes here, never inside its own callback.
        stopTimer();
        vBlanks.reset();
        leftToTheDisplay = true;
        return;
    }

    for (int i = juce::ComponentPeer::getNumPeers(); --i >= 0;)
        if (auto* peer = juce::ComponentPeer::getPeer (i))
            peer->performAnyPendingRepaintsNow();
}
