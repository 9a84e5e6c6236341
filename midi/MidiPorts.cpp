#include "midi/MidiPorts.h"
#include "midi/MidiPortBackends.h"

#include <atomic>
#include <cstdlib>

namespace
{
    // Read once, when the layer is first used: a process never mixes the two back ends.
    const juce::String& virtualFolder()
    {
        static const juce::String folder = []
        {
            const char* value = std::getenv ("BRENLO_VIRTUAL_MIDI");
            return value != nullptr ? juce::String::fromUTF8 (value) : juce::String();
        }();

        return folder;
    }

    std::atomic<int> inputListFetchCount { 0 };
}

namespace MidiPorts
{

bool usesVirtualPorts()
{
    return virtualFolder().isNotEmpty();
}

int inputListFetches()
{
    return inputListFetchCount.load();
}

juce::StringArray getInputNames()
{
    ++inputListFetchCount;
    return usesVirtualPorts() ? VirtualMidiPorts::getPortNames (virtualFolder())
                              : JuceMidiPorts::getInputNames();
}

juce::StringArray getOutputNames()
{
    return usesVirtualPorts() ? VirtualMidiPorts::getPortNames (virtualFolder())
                              : JuceMidiPorts::getOutputNames();
}

std::unique_ptr<MidiInputPort> openInput (int index, MidiPortCallback* callback)
{
    return usesVirtualPorts() ? VirtualMidiPorts::openInput (virtualFolder(), index, callback)
                              : JuceMidiPorts::openInput (index, callback);
}

std::unique_ptr<MidiOutputPort> openOutput (int index)
{
    return usesVirtualPorts() ? VirtualMidiPorts::openOutput (virtualFolder(), index)
                              : JuceMidiPorts::openOutput (index);
}

} // namespace MidiPorts
