#include "midi/MIDIPortsSelector.h"

// Placeholder: the port selector.
MidiPortCallback* MIDIPortsSelector::_midiInputCallback = nullptr;
MIDIPortsSelector::MIDIPortsSelector() { _midiInputCallback = this; }
MIDIPortsSelector::~MIDIPortsSelector() = default;
void MIDIPortsSelector::handleIncomingMidiMessage (MidiInputPort*, const juce::MidiMessage&) {}
