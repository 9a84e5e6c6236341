#pragma once

#include "midi/MidiPorts.h"
#include "midi/PollResult.h"
#include <juce_core/juce_core.h>

/** The program's one link to the instrument's MIDI ports.

    Remembers the chosen input and output (by position and by name, "Auto" meaning "search all"),
    finds the instrument with identity requests, decodes its replies and reports every poll as a
    Result (midi/PollResult.h). There is exactly one instance, instance(); the static operations act
    on it. _lock guards every field and is never held across a list fetch, an open, a send, a sleep
    or a log line.

    Its behaviour lives in two files, by the thread that runs it:
      midi/MIDIPortsSelector.cpp          the polls (engine thread), the setters and the device opens
      midi/MIDIPortsSelectorReplies.cpp   the reply handler, on the thread that delivers an input's
                                          messages: it decodes and records, and calls nothing in
                                          the MIDI system
*/
class MIDIPortsSelector : public MidiPortCallback,
                          public PollResult
{
public:
    MIDIPortsSelector();
    ~MIDIPortsSelector() override;

    /** The one selector. The engine owns it (FirmwareUpdater::_MIDISelector, alive from before the
        program starts until the process ends) and defines this beside it, so that this floor
        reaches it without knowing the engine. */
    static MIDIPortsSelector& instance();

    //==============================================================================================
    /** Identity inquiry on the chosen ports (all ports while "Auto"); engine thread. */
    static Result processMIDIDeviceInquiry (unsigned short deviceId, bool panelCheck);

    /** Sends one identity request on the output named name and waits waitMs for a reply. */
    static Result sendDeviceInquiryRequest (juce::String name, int waitMs);

    /** Opens the chosen output for the caller; null when it is not there. */
    std::unique_ptr<MidiOutputPort> getSelectedMidiOutput() const;

    /** Asks the panel state; returns aborted, the stored state (5 to 9) or 0 before any reply. */
    static int getPanelState();

    /** deviceDetected while both chosen ports' names are still listed; their remembered
        positions follow the names. */
    static Result checkMIDIPorts();

    static bool setInputAuto();
    static bool setOutputAuto();
    static bool setInput (const juce::String& name);
    static bool setOutput (const juce::String& name);

    static juce::String getInputName();
    static juce::String getOutputName();
    void setInputName (juce::String name);
    void setOutputName (juce::String name);

    /** A copy of the installed firmware version text. */
    static juce::String getFirmwareVersion();

    /** Device opens, run on the message thread; arg points to an int index. */
    static void* midiInputOpenDevice (void* indexPointer);
    static void* midiOutputOpenDevice (void* indexPointer);

    /** Parses the instrument's replies; MIDI input thread. Records which input delivered an
        identity reply; the poll that waits for it chooses that input (selectReplyingInput). */
    void handleIncomingMidiMessage (MidiInputPort* source, const juce::MidiMessage& message) override;

    //==============================================================================================
    /** "a.b.c" or "a.b.cpd" to a × 1000000 + b × 10000 + c × 100 + d (d = 99 without a "p" part). */
    static int stringVersionToInt (juce::String version);

    /** The reverse: "%d.%d.%d" when the last part is 99, else "%d.%d.%dp%d". */
    static juce::String intVersionToString (int version);

    /** The callback handed to every input the selector opens: the single instance. */
    static MidiPortCallback* _midiInputCallback;

private:
    //==============================================================================================
    // The steps of processMIDIDeviceInquiry.

    /** Sets the polled device id, clears the reply flag; returns the chosen input's name. */
    static juce::String beginInquiry (unsigned short deviceId);

    /** Listens on the chosen input while the outputs are asked. */
    static Result inquireOnChosenInput (const juce::String& inputName);

    /** Listens on every input while the outputs are asked. */
    static Result inquireOnAllInputs();

    /** The inputs that a poll of every input listens on. */
    class AllInputs;

    /** Asks the chosen output, or every output in list order while "Auto", the last known output
        as soon as it is listed. allInputs (null while an input is chosen) then listens on the
        inputs listed since, as the instrument's own came back with it. */
    static Result inquireOnOutputs (AllInputs* allInputs);

    /** Device 000C only: tells its firmware from its bootloader, then checks the panel. */
    static Result checkKelvoBootloader (unsigned short deviceId, bool panelCheck);

    /** From firmware 1.1.0 on: whether the panel reports an erase or a download under way. */
    static bool panelUpdateInProgress();

    /** The position of name in inputs (-1 for "Auto" or a name not listed); the remembered
        position follows it. */
    static int findInput (const juce::StringArray& inputs, const juce::String& name);

    /** The chosen input's position in the current list, or -1. */
    static int chosenInputPosition();

    /** After a reply wait, on the polling thread: while no input is chosen, the input that
        delivered the identity reply becomes the chosen one, where it stands in the list now. */
    static void selectReplyingInput();

    /** The chosen output that the Windows build's fallback replaced by "Auto" (empty when none):
        the scans that follow ask it as soon as it is listed. */
    static juce::String getLastKnownOutputName();

    /** The Windows build's fallback for a chosen input that is no longer listed: "Auto". */
    static void fallBackToAutoInput (const juce::String& inputName);

    /** The Windows build's fallback for a chosen output that is no longer listed: "Auto",
        remembering the name that was chosen. */
    static void fallBackToAutoOutput();

    /** Publishes an identity reply (kind A, or D from the bootloader) and the input it came from
        in one locked section. */
    void acceptIdentityReply (MidiInputPort* source, const juce::MidiMessage& message,
                              unsigned short deviceId, bool fromBootloader);

    //==============================================================================================
    juce::CriticalSection _lock;
    int _inputIndex = -1;
    int _outputIndex = -1;
    juce::String _inputName { "Auto" };
    juce::String _outputName { "Auto" };
    unsigned short _deviceId = 0xFFFF;
    juce::String _firmwareVersion { "Unknown" };
    bool _bootloader = false;
    bool _identityReplied = false;
    bool _alternativeReplied = false;
    int _panelState = 0;
    juce::String _lastKnownOutputName;

    // The input that delivered the last identity reply of this inquiry, by the name it was opened
    // under: the reply handler may not fetch the input list to place it, the polling thread does.
    bool _replyingInputRecorded = false;
    juce::String _replyingInputName;

    friend class MIDIPortsSelectorTestAccess;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MIDIPortsSelector)
};
