#include "midi/MidiPortBackends.h"

#include <juce_audio_devices/juce_audio_devices.h>

#if defined (__linux__)
 #include "midi/AlsaRawMidiSink.h"
#elif defined (_WIN32)
 #include "midi/WinMMRawMidiSink.h"
#endif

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
            if (input != nullptr)
                name = input->getName();
        }

        ~JuceInputPort() override
        {
            // The device goes first, so that no message reaches a half-destroyed port.
            if (input != nullptr)
                input->stop();
            input.reset();
        }

        bool isOpen() const { return input != nullptr; }

        // Kept from the open: the callback asks it, and must not call into the MIDI system.
        juce::String getName() const override { return name; }
        void start() override { input->start(); }
        void stop() override { input->stop(); }

    private:
        void handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& message) override
        {
            if (callback != nullptr)
            {
                const InputCallbackScope inCallback;
                callback->handleIncomingMidiMessage (this, message);
            }
        }

        MidiPortCallback* callback;
        juce::String name;
        std::unique_ptr<juce::MidiInput> input;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (JuceInputPort)
    };

    /** An output of the real MIDI service: every message goes to the platform's sink as its raw
        bytes, one packet of the sender as one unit. */
    class JuceOutputPort final : public MidiOutputPort
    {
    public:
        JuceOutputPort (const juce::String& nameToUse, std::unique_ptr<RawMidiSink> sinkToUse)
            : name (nameToUse), sink (std::move (sinkToUse)) {}

        juce::String getName() const override { return name; }

        bool sendMessageNow (const juce::MidiMessage& message) override
        {
            return sink->send (message.getRawData(), (std::size_t) message.getRawDataSize());
        }

    private:
        juce::String name;
        std::unique_ptr<RawMidiSink> sink;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (JuceOutputPort)
    };

   #if ! defined (__linux__) && ! defined (_WIN32)
    /** Elsewhere (macOS) JUCE's own output carries the bytes, as the only path there is. */
    class JuceMidiOutputSink final : public RawMidiSink
    {
    public:
        explicit JuceMidiOutputSink (std::unique_ptr<juce::MidiOutput> outputToUse)
            : output (std::move (outputToUse)) {}

        bool send (const std::uint8_t* bytes, std::size_t size) override
        {
            if (size > 0)
                output->sendMessageNow (juce::MidiMessage (bytes, (int) size));
            return true;
        }

    private:
        std::unique_ptr<juce::MidiOutput> output;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (JuceMidiOutputSink)
    };
   #endif

    /** The platform's raw sink for the output at index of JUCE's device list, or null. */
    std::unique_ptr<RawMidiSink> openSink (const juce::Array<juce::MidiDeviceInfo>& devices, int index)
    {
       #if defined (__linux__)
        juce::ignoreUnused (index);
        return AlsaRawMidiSink::open (devices[index].identifier.toStdString());
       #elif defined (_WIN32)
        juce::ignoreUnused (devices);
        return WinMMRawMidiSink::open (index);
       #else
        if (auto output = juce::MidiOutput::openDevice (devices[index].identifier))
            return std::make_unique<JuceMidiOutputSink> (std::move (output));
        return {};
       #endif
    }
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

    auto sink = openSink (devices, index);
    if (sink == nullptr)
        return {};

    return makeOutputPort (devices[index].name, std::move (sink));
}

std::unique_ptr<MidiOutputPort> makeOutputPort (const juce::String& name, std::unique_ptr<RawMidiSink> sink)
{
    return std::make_unique<JuceOutputPort> (name, std::move (sink));
}

} // namespace JuceMidiPorts
