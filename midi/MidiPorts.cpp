/*
 * Sends every list and open request to one of two back ends, chosen by whether an environment
 * variable read on first use names a folder. It also keeps process-wide counters that tests read.
 * Each entry point first checks a per-thread depth, raised and lowered by InputCallbackScope, and
 * counts the call when it is made from inside an input callback.
 */
#include "midi/MidiPorts.h"
#include "midi/MidiPortBackends.h"

#include <atomic>
#include <cstdlib>

namespace
{
    // Read once, when the layer is first used: a process never mixes the two back ends.
    const juce::String& virtualFolder()
    {
        // The static local is set up once, on first use, so later changes to the variable are
        // ignored; an unset variable gives an empty folder, which selects JUCE's devices.
        static const juce::String folder = []
        {
            const char* value = std::getenv ("BRENLO_VIRTUAL_MIDI");
            return value != nullptr ? juce::String::fromUTF8 (value) : juce::String();
        }();

        return folder;
    }

    std::atomic<int> inputListFetchCount { 0 };
    std::atomic<int> callbackCallCount { 0 };

    // How deep the calling thread is in input callbacks (a callback may deliver to another).
    thread_local int callbackDepth = 0;

    void countCallFromCallback()
    {
        // A depth above zero means an InputCallbackScope is alive on this thread; nested
        // deliveries still count each call only once.
        if (callbackDepth > 0)
            ++callbackCallCount;
    }
}

InputCallbackScope::InputCallbackScope()  { ++callbackDepth; }
InputCallbackScope::~InputCallbackScope() { --callbackDepth; }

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

int callsFromInputCallbacks()
{
    return callbackCallCount.load();
}

juce::StringArray getInputNames()
{
    // Only the input list is counted; getOutputNames leaves this counter alone.
    ++inputListFetchCount;
    countCallFromCallback();
    return usesVirtualPorts() ? VirtualMidiPorts::getPortNames (virtualFolder())
                              : JuceMidiPorts::getInputNames();
}

juce::StringArray getOutputNames()
{
    countCallFromCallback();
    return usesVirtualPorts() ? VirtualMidiPorts::getPortNames (virtualFolder())
                              : JuceMidiPorts::getOutputNames();
}

std::unique_ptr<MidiInputPort> openInput (int index, MidiPortCallback* callback)
{
    countCallFromCallback();
    return usesVirtualPorts() ? VirtualMidiPorts::openInput (virtualFolder(), index, callback)
                              : JuceMidiPorts::openInput (index, callback);
}

std::unique_ptr<MidiOutputPort> openOutput (int index)
{
    countCallFromCallback();
    return usesVirtualPorts() ? VirtualMidiPorts::openOutput (virtualFolder(), index)
                              : JuceMidiPorts::openOutput (index);
}

} // namespace MidiPorts
