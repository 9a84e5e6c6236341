#pragma once

#include <juce_gui_basics/juce_gui_basics.h>
#include <memory>

/** Hands the windows' pending repaints to the system where the display reports no vertical blanks.

    JUCE's Windows windows collect repaint requests and pass them on at each vertical blank of
    their monitor. Where none comes (Wine on a virtual X server, where the graphics layer has no
    monitor for the window, or a display that does not report them) a window would show only its
    first picture: labels set later never appear. Until the first vertical blank arrives this pump
    passes every window's pending repaints on at a steady pace; after it, it stops for good and
    leaves the pacing to the display. */
class RepaintPump final : private juce::Timer
{
public:
    /** Watches for vertical blanks through the window (any component that will be on screen). */
    explicit RepaintPump (juce::Component& window);
    ~RepaintPump() override;

    /** True once a vertical blank has arrived, so the pump has stopped. */
    bool isLeftToTheDisplay() const noexcept { return leftToTheDisplay; }

    /** The pace of the pump while no vertical blank has come: about 30 pictures a second. */
    static constexpr int intervalMs = 33;

private:
    void timerCallback() override;

    std::unique_ptr<juce::VBlankAttachment> vBlanks;
    bool vBlankSeen = false;
    bool leftToTheDisplay = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RepaintPump)
};
