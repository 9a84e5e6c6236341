#include "midi/MidiPortBackends.h"

#include <juce_audio_devices/juce_audio_devices.h>

namespace
{
    juce::StringArray namesOf (const juce::Array<juce::MidiDeviceInfo>& devices)
    {
        juce::StringArray names;
        for (const auto& device : devices)
            names.add (device.name);
        return names;
    }

    /** A JUCE input that hands its messages on with the port as their source. */
    class JuceInputPort final : public MidiInputPort,
                                private juce::MidiInputCallback
    {
    public:
        JuceInputPort (const juce::String& identifier, MidiPortCallback* callbackToUse)
            : callback (callbackToUse)
        {
            input = juce::MidiInput::openDevice (identifier, this);
        }

        ~JuceInputPort() override
        {
            // The device goes first, so that no message reaches a half-destroyed port.
            if (input != nullptr)
                input->stop();
            input.reset();
        }

        bool isOpen() const { return input != nullptr; }

        juce::String getName() const override { return input->getName(); }
        void start() override { input->start(); }
        void stop() override { input->stop(); }

    private:
        void handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& message) override
        {
            if (callback != nullptr)
                callback->handleIncomingMidiMessage (this, message);
        }

        MidiPortCallback* callback;
        std::unique_ptr<juce::MidiInput> input;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (JuceInputPort)
    };

    class JuceOutputPort final : public MidiOutputPort
    {
    public:
        explicit JuceOutputPort (std::unique_ptr<juce::MidiOutput> outputToUse)
            : output (std::move (outputToUse)) {}

        juce::String getName() const override { return output->getName(); }
        void sendMessageNow (const juce::MidiMessage& message) override { output->sendMessageNow (message); }

    private:
        std::unique_ptr<juce::MidiOutput> output;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (JuceOutputPort)
    };
}

namespace JuceMidiPorts
{

juce::StringArray getInputNames()
{
    return namesOf (juce::MidiInput::getAvailableDevices());
}

juce::StringArray getOutputNames()
{
    return namesOf (juce::MidiOutput::getAvailableDevices());
}

std::unique_ptr<MidiInputPort> openInput (int index, MidiPortCallback* callback)
{
    const auto devices = juce::MidiInput::getAvailableDevices();
    if (! juce::isPositiveAndBelow (index, devices.size()))
        return {};

    auto port = std::make_unique<JuceInputPort> (devices[index].identifier, callback);
    if (! port->isOpen())
        return {};

    return port;
}

std::unique_ptr<MidiOutputPort> openOutput (int index)
{
    const auto devices = juce::MidiOutput::getAvailableDevices();
    if (! juce::isPositiveAndBelow (index, devices.size()))
        return {};

    auto output = juce::MidiOutput::openDevice (devices[index].identifier);
    if (output == nullptr)
        return {};

    return std::make_unique<JuceOutputPort> (std::move (output));
}

} // namespace JuceMidiPorts
