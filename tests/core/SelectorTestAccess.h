#pragma once

// Shared by every test that needs to read or reset the port selector's fields: defined once, so
// that all test files of one executable see the same class.

#include "midi/MIDIPortsSelector.h"
#include "updater/FirmwareUpdater.h"

/** Reads and sets the selector's fields for the tests. */
class MIDIPortsSelectorTestAccess
{
public:
    static MIDIPortsSelector& s() { return FirmwareUpdater::_MIDISelector; }

    static void reset()
    {
        const juce::ScopedLock sl (s()._lock);
        s()._inputIndex = -1;
        s()._outputIndex = -1;
        s()._inputName = "Auto";
        s()._outputName = "Auto";
        s()._deviceId = 0xFFFF;
        s()._firmwareVersion = "Unknown";
        s()._bootloader = false;
        s()._identityReplied = false;
        s()._alternativeReplied = false;
        s()._panelState = 0;
        s()._lastKnownOutputName = {};
        s()._replyingInputRecorded = false;
        s()._replyingInputName = {};
    }

    /** What a poll does after its reply wait: chooses the input a reply came from. */
    static void selectReplyingInput() { MIDIPortsSelector::selectReplyingInput(); }

    static void setInput (int index, const juce::String& name)
    {
        const juce::ScopedLock sl (s()._lock);
        s()._inputIndex = index;
        s()._inputName = name;
    }

    static void setOutput (int index, const juce::String& name)
    {
        const juce::ScopedLock sl (s()._lock);
        s()._outputIndex = index;
        s()._outputName = name;
    }

    static void setLastKnownOutputName (const juce::String& name)
    {
        const juce::ScopedLock sl (s()._lock);
        s()._lastKnownOutputName = name;
    }

    static juce::String lastKnownOutputName() { const juce::ScopedLock sl (s()._lock); return s()._lastKnownOutputName; }

    static void setDeviceId (unsigned short id) { const juce::ScopedLock sl (s()._lock); s()._deviceId = id; }
    static int inputIndex()          { const juce::ScopedLock sl (s()._lock); return s()._inputIndex; }
    static int outputIndex()         { const juce::ScopedLock sl (s()._lock); return s()._outputIndex; }
    static juce::String inputName()  { const juce::ScopedLock sl (s()._lock); return s()._inputName; }
    static juce::String outputName() { const juce::ScopedLock sl (s()._lock); return s()._outputName; }
    static bool bootloader()         { const juce::ScopedLock sl (s()._lock); return s()._bootloader; }
    static bool identityReplied()    { const juce::ScopedLock sl (s()._lock); return s()._identityReplied; }
    static int panelState()          { const juce::ScopedLock sl (s()._lock); return s()._panelState; }

    /** What a poll reads of the last identity reply, taken in one locked section. */
    struct Reply { bool replied; bool bootloader; juce::String version; };

    static Reply reply()
    {
        const juce::ScopedLock sl (s()._lock);
        return { s()._identityReplied, s()._bootloader, s()._firmwareVersion };
    }

    static void setReply (const Reply& r)
    {
        const juce::ScopedLock sl (s()._lock);
        s()._identityReplied = r.replied;
        s()._bootloader = r.bootloader;
        s()._firmwareVersion = r.version;
    }
};
