#include "midi/MIDIPortsSelector.h"

// Placeholder: the port selector.
MidiPortCallback* MIDIPortsSelector::_midiInputCallback = nullptr;
MIDIPortsSelector::MIDIPortsSelector() { _midiInputCallback = this; }
MIDIPortsSelector::~MIDIPortsSelector() = default;
void MIDIPortsSelector::handleIncomingMidiMessage (MidiInputPort*, const juce::MidiMessage&) {}
bool MIDIPortsSelector::setInput (const juce::String&) { return false; }
bool MIDIPortsSelector::setOutput (const juce::String&) { return false; }
