#pragma once

#include "midi/MidiPorts.h"
#include "midi/RawMidiSink.h"

// The two back ends behind MidiPorts; only midi/MidiPorts.cpp chooses between them.

/** Marks the calling thread, for the scope's lifetime, as delivering an input's message to its
    callback: both back ends wrap every delivery in one, so that MidiPorts counts the calls made
    from there (MidiPorts::callsFromInputCallbacks). */
class InputCallbackScope final
{
public:
    InputCallbackScope();
    ~InputCallbackScope();

    InputCallbackScope (const InputCallbackScope&) = delete;
    InputCallbackScope& operator= (const InputCallbackScope&) = delete;
};

/** JUCE's MIDI devices: the real instruments. */
namespace JuceMidiPorts
{
    juce::StringArray getInputNames();
    juce::StringArray getOutputNames();
    std::unique_ptr<MidiInputPort> openInput (int index, MidiPortCallback* callback);
    std::unique_ptr<MidiOutputPort> openOutput (int index);

    /** The output port that openOutput makes around the platform's sink: every message goes to
        sink as its raw bytes, in one piece. Tests hand it a recording sink. */
    std::unique_ptr<MidiOutputPort> makeOutputPort (const juce::String& name, std::unique_ptr<RawMidiSink> sink);
}

/** The virtual ports of one folder (see virtual-midi.md): each UNIX-domain socket file, and each
    file naming a loopback TCP port, is one port. */
namespace VirtualMidiPorts
{
    /** The port names directly inside folder, in strcmp order. */
    juce::StringArray getPortNames (const juce::String& folder);

    std::unique_ptr<MidiInputPort> openInput (const juce::String& folder, int index, MidiPortCallback* callback);
    std::unique_ptr<MidiOutputPort> openOutput (const juce::String& folder, int index);

    /** The longest a write may wait for the instrument to take bytes before they are dropped. */
    constexpr int writeTimeoutMs = 1000;
}
