#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <memory>

class MidiInputPort;

/** Receives the complete messages of an open input, on that input's own reader thread. */
class MidiPortCallback
{
public:
    virtual ~MidiPortCallback() = default;

    /** A complete MIDI message (a SysEx message from F0 to F7, whole) from source. */
    virtual void handleIncomingMidiMessage (MidiInputPort* source, const juce::MidiMessage& message) = 0;
};

/** An open MIDI input. Delivers nothing until start() and nothing after stop(). */
class MidiInputPort
{
public:
    virtual ~MidiInputPort() = default;

    /** The name the port was opened under, as stored by the port: it calls nothing in the MIDI
        system, so a callback may ask it. */
    virtual juce::String getName() const = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
};

/** An open MIDI output. */
class MidiOutputPort
{
public:
    virtual ~MidiOutputPort() = default;

    virtual juce::String getName() const = 0;

    /** Sends the message's raw bytes at once, as they stand (no framing added or removed). True
        when the port took them all within its time bound; false when it did not (a peer that
        stopped reading, a port that has gone), and what it did not take is dropped. */
    virtual bool sendMessageNow (const juce::MidiMessage& message) = 0;
};

/** The program's only door to the operating system's MIDI service.

    Two back ends, chosen once per process when the layer is first used: the virtual ports of the
    folder named by BRENLO_VIRTUAL_MIDI when that variable is set and not empty, otherwise JUCE's
    MIDI devices. Everything above this layer sees the same lists and ports for both.
*/
namespace MidiPorts
{
    /** The current input names; a name's position is its device index. Read afresh each call. */
    juce::StringArray getInputNames();

    /** The current output names; a name's position is its device index. Read afresh each call. */
    juce::StringArray getOutputNames();

    /** Opens the input at index (not yet started), or returns null. */
    std::unique_ptr<MidiInputPort> openInput (int index, MidiPortCallback* callback);

    /** Opens the output at index, or returns null. */
    std::unique_ptr<MidiOutputPort> openOutput (int index);

    /** How many times this process has fetched the input list; tests show with it that a path
        stays away from the MIDI system. */
    int inputListFetches();

    /** How many times this process has called this layer (a list fetched, a port opened) from
        inside an input's callback, on the thread that delivers its messages. On Windows that is
        the driver's own callback, where a call into the MIDI system can deadlock: tests show with
        it that nothing there calls in. */
    int callsFromInputCallbacks();

    /** True when this process uses the virtual ports. */
    bool usesVirtualPorts();
}
