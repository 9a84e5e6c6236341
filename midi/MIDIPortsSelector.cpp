#include "midi/MIDIPortsSelector.h"
#include "midi/DeviceMessages.h"
#include "midi/Log.h"
#include "midi/MessageThreadCall.h"
#include "midi/StoppableWait.h"
#include "updater/FirmwareUpdater.h"

#include <vector>

MidiPortCallback* MIDIPortsSelector::_midiInputCallback = nullptr;

namespace
{
    const juce::String autoName ("Auto");

    MIDIPortsSelector& selector() { return FirmwareUpdater::_MIDISelector; }

    bool stopRequested() { return StoppableWait::stopRequested(); }

    bool isDetected (MIDIPortsSelector::Result r)
    {
        return r == MIDIPortsSelector::deviceDetected || r == MIDIPortsSelector::bootloaderDetected;
    }

    juce::String deviceIdText (unsigned short deviceId)
    {
        return juce::String::formatted ("%04X", (unsigned int) deviceId);
    }

    /** On a juce::Thread the open runs on the message thread, which owns the MIDI service; a call
        given up at a stop request never runs, so nothing opened is lost. */
    void* openOnMessageThread (juce::MessageCallbackFunction* open, int index)
    {
        if (juce::Thread::getCurrentThread() != nullptr)
            return MessageThreadCall::call (open, &index);

        return open (&index);
    }

    std::unique_ptr<MidiInputPort> openInputAt (int index)
    {
        if (index < 0)
            return {};

        std::unique_ptr<MidiInputPort> input (static_cast<MidiInputPort*> (
            openOnMessageThread (MIDIPortsSelector::midiInputOpenDevice, index)));

        if (input != nullptr)
            input->start();

        return input;
    }

    std::unique_ptr<MidiOutputPort> openOutputAt (int index)
    {
        if (index < 0)
            return {};

        return std::unique_ptr<MidiOutputPort> (static_cast<MidiOutputPort*> (
            openOnMessageThread (MIDIPortsSelector::midiOutputOpenDevice, index)));
    }

    void closeInput (std::unique_ptr<MidiInputPort>& input)
    {
        if (input != nullptr)
            input->stop();
        input.reset();
    }

   #if BRENLO_WINDOWS_BUILD
    /** The application has asked its message loop to quit. */
    bool quitMessagePosted()
    {
        auto* mm = juce::MessageManager::getInstanceWithoutCreating();
        return mm != nullptr && mm->hasStopMessageBeenSent();
    }
   #endif
}

//==================================================================================================
MIDIPortsSelector::MIDIPortsSelector()
{
    _midiInputCallback = this;
}

MIDIPortsSelector::~MIDIPortsSelector()
{
    if (_midiInputCallback == this)
        _midiInputCallback = nullptr;
}

//==================================================================================================
void* MIDIPortsSelector::midiInputOpenDevice (void* indexPointer)
{
    return MidiPorts::openInput (*static_cast<int*> (indexPointer), _midiInputCallback).release();
}

void* MIDIPortsSelector::midiOutputOpenDevice (void* indexPointer)
{
    return MidiPorts::openOutput (*static_cast<int*> (indexPointer)).release();
}

//==================================================================================================
MIDIPortsSelector::Result MIDIPortsSelector::processMIDIDeviceInquiry (unsigned short deviceId, bool panelCheck)
{
    auto& s = selector();
    juce::String inputName;

    {
        const juce::ScopedLock sl (s._lock);
        s._deviceId = deviceId;
        s._identityReplied = false;
        inputName = s._inputName;
    }

    const auto outputStep = []
    {
        const auto outputName = getOutputName();

        if (outputName != autoName)
        {
            const auto r = sendDeviceInquiryRequest (outputName, 1000);
            return isDetected (r) ? r : noDevice;
        }

        for (const auto& name : MidiPorts::getOutputNames())
        {
            const auto r = sendDeviceInquiryRequest (name, 1000);
            if (isDetected (r))
                return r;
        }

        return noDevice;
    };

    Result r = noDevice;

    if (inputName != autoName)
    {
       #if BRENLO_WINDOWS_BUILD
        // This build opens the remembered position and shows whatever stands there now.
        int i;
        {
            const juce::ScopedLock sl (s._lock);
            i = s._inputIndex;
        }
        const auto inputs = MidiPorts::getInputNames();
        inputName = juce::isPositiveAndBelow (i, inputs.size()) ? inputs[i] : juce::String();
        s.setInputName (inputName);
       #else
        const int i = MidiPorts::getInputNames().indexOf (inputName);
       #endif

        kpr_log ("Scanning MIDI input [" + inputName + "]");

        if (stopRequested())
            return aborted;

        auto input = openInputAt (i);
        r = outputStep();
        closeInput (input);
    }
    else
    {
        const int count = MidiPorts::getInputNames().size();
        std::vector<std::unique_ptr<MidiInputPort>> inputs;

        const auto closeAll = [&inputs]
        {
            for (auto& input : inputs)
                closeInput (input);
            inputs.clear();
        };

        for (int i = 0; i < count; ++i)
        {
            if (stopRequested())
            {
                closeAll();
                return aborted;
            }

            if (auto input = openInputAt (i))
                inputs.push_back (std::move (input));
        }

        if (inputs.empty())
        {
            r = noDevice;
        }
        else
        {
            r = outputStep();
            closeAll();
        }
    }

    if (r != deviceDetected)
        return r;

    if (deviceId != 0x000C)
        return deviceDetected;

    // The Kelvo 52's bootloader answers the identity request like the firmware does; only the
    // firmware answers the alternative inquiry.
    if (stopRequested())
        return aborted;

    int inputIndex;
    {
        const juce::ScopedLock sl (s._lock);
        inputIndex = s._inputIndex;
    }

    auto input = openInputAt (inputIndex);
    bool replied = false;

    for (int attempt = 0; attempt < 5 && ! replied; ++attempt)
    {
        {
            const juce::ScopedLock sl (s._lock);
            s._alternativeReplied = false;
        }

        if (auto output = s.getSelectedMidiOutput())
        {
            kpr_log (getOutputName() + " : send Alternative Device Inquiry Request...");
            output->sendMessageNow (DeviceMessages::alternativeDeviceInquiry());
        }

        StoppableWait::sleep (500);

        if (stopRequested())
        {
            closeInput (input);
            return aborted;
        }

        const juce::ScopedLock sl (s._lock);
        replied = s._alternativeReplied;
    }

    {
        const juce::ScopedLock sl (s._lock);
        s._bootloader = ! replied;
    }

    kpr_log ("DeviceID " + deviceIdText (deviceId) + " detected (bootloader = "
             + (replied ? "false" : "true") + ")");

    r = replied ? deviceDetected : bootloaderDetected;

    if (replied && panelCheck
        && stringVersionToInt (getFirmwareVersion()) >= stringVersionToInt ("1.1.0p0"))
    {
        const int panelState = getPanelState();

        if (panelState == panelErased || panelState == panelFirmwareSending)
        {
            kpr_log ("DeviceID " + deviceIdText (deviceId) + " detected (panel mode detected)");
            r = panelModeDetected;
        }
    }

    closeInput (input);
    return r;
}

MIDIPortsSelector::Result MIDIPortsSelector::sendDeviceInquiryRequest (juce::String name, int waitMs)
{
    auto& s = selector();
    const auto outputs = MidiPorts::getOutputNames();
    const int i = outputs.indexOf (name);

    if (stopRequested())
        return aborted;

   #if BRENLO_WINDOWS_BUILD
    if (quitMessagePosted())
        return aborted;
   #endif

    auto output = openOutputAt (i);
    if (output != nullptr)
        output->sendMessageNow (DeviceMessages::identityRequest());

    kpr_log (name + " : send Device Inquiry Request...");

   #if BRENLO_WINDOWS_BUILD
    if (i < 0)
        s.setOutputName (autoName);
   #endif

    // A stop ends the wait early; the reply flags are judged as after a full wait.
    StoppableWait::sleep (waitMs);

    Result r;
    {
        const juce::ScopedLock sl (s._lock);

        // The flag belongs to the whole inquiry: a late reply to the previous output counts here.
        if (s._identityReplied && (s._outputName == autoName || s._outputName == name))
        {
            s._outputIndex = i;
            s._outputName = name;
            r = s._bootloader ? bootloaderDetected : deviceDetected;
        }
        else
        {
            s._firmwareVersion = "Unknown";
            r = noDevice;
        }
    }

    output.reset();
    return r;
}

std::unique_ptr<MidiOutputPort> MIDIPortsSelector::getSelectedMidiOutput() const
{
    juce::String name;
    {
        const juce::ScopedLock sl (_lock);
        name = _outputName;
    }

    const int i = MidiPorts::getOutputNames().indexOf (name);
    if (i == -1)
        return {};

    if (stopRequested())
        return {};

    return openOutputAt (i);
}

int MIDIPortsSelector::getPanelState()
{
    auto& s = selector();
    unsigned short deviceId;
    int inputIndex;

    {
        const juce::ScopedLock sl (s._lock);
        deviceId = s._deviceId;
        inputIndex = s._inputIndex;
    }

    const auto request = DeviceMessages::panelStateRequest (deviceId);
    auto input = openInputAt (inputIndex);

    if (auto output = s.getSelectedMidiOutput())
        output->sendMessageNow (request);

    if (stopRequested())
    {
        closeInput (input);
        return aborted;
    }

    StoppableWait::sleep (1000);

    if (stopRequested())
    {
        closeInput (input);
        return aborted;
    }

    closeInput (input);

    // Never cleared: without a reply the last state reported stands.
    const juce::ScopedLock sl (s._lock);
    return s._panelState;
}

MIDIPortsSelector::Result MIDIPortsSelector::checkMIDIPorts()
{
    auto& s = selector();
    juce::String inputName, outputName;
    int inputIndex, outputIndex;

    {
        const juce::ScopedLock sl (s._lock);
        inputName = s._inputName;
        outputName = s._outputName;
        inputIndex = s._inputIndex;
        outputIndex = s._outputIndex;
    }

    if (inputName == autoName || outputName == autoName)
        return noDevice;

    const auto inputs = MidiPorts::getInputNames();
    const auto outputs = MidiPorts::getOutputNames();

    const auto stillThere = [] (const juce::StringArray& list, int index, const juce::String& name)
    {
        if (index >= list.size())
            return false;

        return (index < 0 ? juce::String() : list[index]) == name;
    };

    if (! stillThere (inputs, inputIndex, inputName) || ! stillThere (outputs, outputIndex, outputName))
        return noDevice;

    return deviceDetected;
}

//==================================================================================================
bool MIDIPortsSelector::setInputAuto()
{
    auto& s = selector();
    const juce::ScopedLock sl (s._lock);
    s._inputIndex = -1;
    s._inputName = autoName;
    return true;
}

bool MIDIPortsSelector::setOutputAuto()
{
    auto& s = selector();
    const juce::ScopedLock sl (s._lock);
    s._outputIndex = -1;
    s._outputName = autoName;
    return true;
}

bool MIDIPortsSelector::setInput (const juce::String& name)
{
    if (name == autoName)
        return setInputAuto();

    const int i = MidiPorts::getInputNames().indexOf (name);
    if (i < 0)
        return false;

    auto& s = selector();
    const juce::ScopedLock sl (s._lock);
    s._inputIndex = i;
    s._inputName = name;
    return true;
}

bool MIDIPortsSelector::setOutput (const juce::String& name)
{
    if (name == autoName)
        return setOutputAuto();

    const int i = MidiPorts::getOutputNames().indexOf (name);
    if (i < 0)
        return false;

    auto& s = selector();
    const juce::ScopedLock sl (s._lock);
    s._outputIndex = i;
    s._outputName = name;
    return true;
}

juce::String MIDIPortsSelector::getInputName()
{
    auto& s = selector();
    const juce::ScopedLock sl (s._lock);
    return s._inputName;
}

juce::String MIDIPortsSelector::getOutputName()
{
    auto& s = selector();
    const juce::ScopedLock sl (s._lock);
    return s._outputName;
}

void MIDIPortsSelector::setInputName (juce::String name)
{
    const juce::ScopedLock sl (_lock);
    _inputName = std::move (name);
}

void MIDIPortsSelector::setOutputName (juce::String name)
{
    const juce::ScopedLock sl (_lock);
    _outputName = std::move (name);
}

juce::String MIDIPortsSelector::getFirmwareVersion()
{
    auto& s = selector();
    const juce::ScopedLock sl (s._lock);
    return s._firmwareVersion;
}

//==================================================================================================
void MIDIPortsSelector::handleIncomingMidiMessage (MidiInputPort* source, const juce::MidiMessage& message)
{
    if (message.getRawDataSize() < 1 || message.getRawData()[0] != 0xF0)
        return;

    unsigned short deviceId;
    {
        const juce::ScopedLock sl (_lock);
        deviceId = _deviceId;
    }

    const auto kind = DeviceMessages::classify (message, deviceId);

    // The input that answered becomes the chosen one while none is chosen.
    const auto selectReplyingInput = [this, source]
    {
        const auto inputs = MidiPorts::getInputNames();
        const int i = source != nullptr ? inputs.indexOf (source->getName()) : -1;
        const auto name = i >= 0 ? inputs[i] : juce::String();

        {
            const juce::ScopedLock sl (_lock);
            _inputIndex = i;
            _inputName = name;
        }

        kpr_log ("Select MIDI input " + juce::String (i) + " : [" + name + "]");
    };

    switch (kind)
    {
        case DeviceMessages::ReplyKind::identity:
        {
            bool selectInput;
            {
                const juce::ScopedLock sl (_lock);
                _identityReplied = true;
                selectInput = _inputIndex == -1;
            }

            if (selectInput)
                selectReplyingInput();

            juce::String line;
            {
                const juce::ScopedLock sl (_lock);
                DeviceMessages::InstalledFirmware firmware { _firmwareVersion, _bootloader };
                line = DeviceMessages::decodeIdentityReply (message, deviceId, firmware);
                _firmwareVersion = firmware.version;
                _bootloader = firmware.bootloader;
            }

            if (line.isNotEmpty())
                kpr_log (line);
            break;
        }

        case DeviceMessages::ReplyKind::alternative:
        {
            const juce::ScopedLock sl (_lock);
            _alternativeReplied = true;
            break;
        }

        case DeviceMessages::ReplyKind::panelState:
        {
            const juce::ScopedLock sl (_lock);
            _panelState = DeviceMessages::decodePanelState (message, _panelState);
            break;
        }

        case DeviceMessages::ReplyKind::bootloaderIdentity:
        {
            bool selectInput;
            {
                const juce::ScopedLock sl (_lock);
                _identityReplied = true;
                _firmwareVersion = juce::String();
                _bootloader = true;
                selectInput = _inputIndex == -1;
            }

            if (selectInput)
                selectReplyingInput();
            break;
        }

        case DeviceMessages::ReplyKind::none:
        default:
            break;
    }
}
