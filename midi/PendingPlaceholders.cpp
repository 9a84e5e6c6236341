// Placeholder: stands in for the port selector's polls, the device messages and the sender until
// they land. Removed when they do.
#include "midi/DeviceMessages.h"
#include "midi/MIDIPortsSelector.h"
#include "midi/SysexSender.h"

MIDIPortsSelector::Result MIDIPortsSelector::processMIDIDeviceInquiry (unsigned short, bool) { return noDevice; }
MIDIPortsSelector::Result MIDIPortsSelector::checkMIDIPorts() { return noDevice; }
int MIDIPortsSelector::getPanelState() { return 0; }
bool MIDIPortsSelector::setInputAuto() { return true; }
bool MIDIPortsSelector::setOutputAuto() { return true; }
juce::String MIDIPortsSelector::getFirmwareVersion() { return "Unknown"; }
std::unique_ptr<MidiOutputPort> MIDIPortsSelector::getSelectedMidiOutput() const { return {}; }
juce::MidiMessage DeviceMessages::eraseRequest (unsigned short) { return {}; }
juce::MidiMessage DeviceMessages::panelUpdateStateRequest (unsigned short) { return {}; }
SysexSender::SysexSender (MidiOutputPort* o, juce::MemoryBlock* d, float w, int p)
    : juce::Thread ("SysexSender"), _midiOutput (o), _data (d), _waitTime (w), _packetSize (p) {}
SysexSender::~SysexSender() { stopThread (5000); }
void SysexSender::run() {}
