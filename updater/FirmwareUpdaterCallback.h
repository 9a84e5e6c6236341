#pragma once

#include <juce_core/juce_core.h>

/** The engine's one view of the window. Every operation runs on the message thread, one at a
    time, in the order the engine posted them. */
class FirmwareUpdaterCallback
{
public:
    virtual ~FirmwareUpdaterCallback() = default;

    /** The engine entered current; previous is the state it left, or "none". */
    virtual void stateChanged (juce::String previous, juce::String current) = 0;

    /** Sets the text and visibility of the text field whose component ID is name. */
    virtual void updateTextField (juce::String name, juce::String text, bool visible) = 0;

    /** Sets the caption and enabled state of the button whose component ID is name. */
    virtual void updateButton (juce::String name, juce::String text, bool enabled) = 0;

    /** Prints a line (flag: the Print instruction's textIsTrue). */
    virtual void print (juce::String text, bool flag) = 0;

    /** The firmware transfer's progress, 0 to 1. */
    virtual void downloadingProgress (double progress) = 0;
};
