#pragma once

#include "midi/MidiPorts.h"

// The two back ends behind MidiPorts; only midi/MidiPorts.cpp chooses between them.

/** JUCE's MIDI devices: the real instruments. */
namespace JuceMidiPorts
{
    juce::StringArray getInputNames();
    juce::StringArray getOutputNames();
    std::unique_ptr<MidiInputPort> openInput (int index, MidiPortCallback* callback);
    std::unique_ptr<MidiOutputPort> openOutput (int index);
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
