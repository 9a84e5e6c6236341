#include "midi/MidiPorts.h"

// Placeholder: the port layer.
namespace MidiPorts
{
    juce::StringArray getInputNames() { return {}; }
    juce::StringArray getOutputNames() { return {}; }
    std::unique_ptr<MidiInputPort> openInput (int, MidiPortCallback*) { return {}; }
    std::unique_ptr<MidiOutputPort> openOutput (int) { return {}; }
    bool usesVirtualPorts() { return false; }
}
