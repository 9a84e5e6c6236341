#include "midi/MIDIPortsSelector.h"
#include "midi/DeviceMessages.h"
#include "midi/Flavour.h"
#include "midi/Log.h"
#include "midi/MessageThreadCall.h"
#include "midi/StoppableWait.h"

#include <utility>
#include <vector>

MidiPortCallback* MIDIPortsSelector::_midiInputCallback = nullptr;

namespace
{
    const juce::String autoName ("Auto");

    /** The instrument answers an identity request within a second; each output gets that long. */
    constexpr int identityReplyWaitMs = 1000;

    /** The Kelvo 52's firmware answers the alternative inquiry within half a second... */
    constexpr int alternativeReplyWaitMs = 500;

    /** ...and its bootloader never does: five silent tries tell the two apart. */
    constexpr int alternativeInquiryTries = 5;

    /** The panel answers its state request within a second. */
    constexpr int panelReplyWaitMs = 1000;

    /** The first Kelvo 52 firmware that answers the panel-state request. */
    const char* const firstPanelStateVersion = "1.1.0p0";

    MIDIPortsSelector& selector() { return MIDIPortsSelector::instance(); }

    bool stopRequested() { return StoppableWait::stopRequested(); }

    bool isDetected (MIDIPortsSelector::Result r)
    {
        return r == MIDIPortsSelector::deviceDetected || r == MIDIPortsSelector::bootloaderDetected;
    }

    juce::String deviceIdText (unsigned short deviceId)
    {
        return juce::String::formatted ("%04X", (unsigned int) deviceId);
    }

    /** A port to open: its position in the list that the caller read, and its name there. */
    struct PortToOpen
    {
        juce::MessageCallbackFunction* open;
        bool isInput;
        int index;
        juce::String name;
    };

    /** Opens the port where its name stands now. The caller read the list before the open was
        handed to the message thread, which may run it much later: another device plugged in or
        out meanwhile moves the positions, and the position read could name that device. */
    void* openWhereTheNameStandsNow (void* request)
    {
        auto& port = *static_cast<PortToOpen*> (request);
        const auto names = port.isInput ? MidiPorts::getInputNames() : MidiPorts::getOutputNames();
        int index = names[port.index] == port.name ? port.index : names.indexOf (port.name);

        return index >= 0 ? port.open (&index) : nullptr;
    }

    /** On a juce::Thread the open runs on the message thread, which owns the MIDI service; a call
        given up at a stop request never runs, so nothing opened is lost. */
    void* openOnMessageThread (PortToOpen port)
    {
        if (juce::Thread::getCurrentThread() != nullptr)
            return MessageThreadCall::call (openWhereTheNameStandsNow, &port);

        return openWhereTheNameStandsNow (&port);
    }

    std::unique_ptr<MidiInputPort> openInputAt (int index, const juce::String& name)
    {
        if (index < 0)
            return {};

        std::unique_ptr<MidiInputPort> input (static_cast<MidiInputPort*> (
            openOnMessageThread ({ MIDIPortsSelector::midiInputOpenDevice, true, index, name })));

        if (input != nullptr)
            input->start();

        return input;
    }

    std::unique_ptr<MidiOutputPort> openOutputAt (int index, const juce::String& name)
    {
        if (index < 0)
            return {};

        return std::unique_ptr<MidiOutputPort> (static_cast<MidiOutputPort*> (
            openOnMessageThread ({ MIDIPortsSelector::midiOutputOpenDevice, false, index, name })));
    }

    void closeInput (std::unique_ptr<MidiInputPort>& input)
    {
        if (input != nullptr)
            input->stop();
        input.reset();
    }

    /** The application has asked its message loop to quit (asked only in one flavour). */
    [[maybe_unused]] bool quitMessagePosted()
    {
        auto* mm = juce::MessageManager::getInstanceWithoutCreating();
        return mm != nullptr && mm->hasStopMessageBeenSent();
    }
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
    const auto inputName = beginInquiry (deviceId);
    const auto r = inputName != autoName ? inquireOnChosenInput (inputName) : inquireOnAllInputs();

    if (r != deviceDetected)
        return r;

    if (deviceId != DeviceMessages::kelvoDeviceId)
        return deviceDetected;

    return checkKelvoBootloader (deviceId, panelCheck);
}

juce::String MIDIPortsSelector::beginInquiry (unsigned short deviceId)
{
    auto& s = selector();
    const juce::ScopedLock sl (s._lock);
    s._deviceId = deviceId;
    s._identityReplied = false;
    s._replyingInputRecorded = false;
    return s._inputName;
}

MIDIPortsSelector::Result MIDIPortsSelector::inquireOnChosenInput (const juce::String& inputName)
{
    // Found by its name wherever it stands now. While the instrument is away (re-plugged, or
    // rebooting into its bootloader) nothing is opened: another device that moved into its old
    // position is not taken for it, or the instrument would be lost for as long as that stays.
    const int i = findInput (MidiPorts::getInputNames(), inputName);

    kpr_log ("Scanning MIDI input [" + inputName + "]");

    // Windows may bring the instrument back under another name (its bootloader's own, or
    // "2- <name>"): the next polls listen on every input, as the output's fallback asks every
    // output, and the input that answers becomes the chosen one.
    if constexpr (Flavour::missingInputMeansAuto)
        if (i < 0)
            fallBackToAutoInput (inputName);

    if (stopRequested())
        return aborted;

    auto input = openInputAt (i, inputName);
    const auto r = inquireOnOutputs (nullptr);
    closeInput (input);
    return r;
}

/** The inputs that a poll of every input listens on, all closed with it. */
class MIDIPortsSelector::AllInputs final
{
public:
    AllInputs() = default;

    ~AllInputs()
    {
        for (auto& input : inputs)
            closeInput (input);
    }

    /** Opens every listed input whose name was not listed before; false at a stop request. */
    bool openNewlyListed()
    {
        const auto listed = MidiPorts::getInputNames();
        const auto before = names;

        for (int i = 0; i < listed.size(); ++i)
        {
            if (before.contains (listed[i]))
                continue;

            if (stopRequested())
                return false;

            if (auto input = openInputAt (i, listed[i]))
                inputs.push_back (std::move (input));

            names.add (listed[i]);
        }

        return true;
    }

    bool isEmpty() const { return inputs.empty(); }

private:
    juce::StringArray names;   // every name listed so far, opened or not
    std::vector<std::unique_ptr<MidiInputPort>> inputs;

    JUCE_DECLARE_NON_COPYABLE (AllInputs)
};

MIDIPortsSelector::Result MIDIPortsSelector::inquireOnAllInputs()
{
    AllInputs inputs;

    if (! inputs.openNewlyListed())
        return aborted;

    if (inputs.isEmpty())
        return noDevice;

    return inquireOnOutputs (&inputs);
}

MIDIPortsSelector::Result MIDIPortsSelector::inquireOnOutputs (AllInputs* allInputs)
{
    const auto outputName = getOutputName();

    if (outputName != autoName)
    {
        const auto r = sendDeviceInquiryRequest (outputName, identityReplyWaitMs);
        return isDetected (r) ? r : noDevice;
    }

    // After the fallback to "Auto" the instrument is most likely back where it was last heard,
    // often only a second or two into the scan (its reboot): before each output, while it has not
    // been asked, it is asked next as soon as it is listed, however many outputs sort before it.
    auto toAsk = MidiPorts::getOutputNames();
    auto lastKnown = getLastKnownOutputName();

    while (! toAsk.isEmpty())
    {
        auto name = toAsk[0];

        if (lastKnown.isNotEmpty() && MidiPorts::getOutputNames().contains (lastKnown))
        {
            name = std::exchange (lastKnown, juce::String());

            // Its input came back with it, maybe after the poll opened the inputs.
            if (allInputs != nullptr)
                allInputs->openNewlyListed();
        }

        // Asked once: struck from the list taken at the start (a no-op for a name not in it).
        toAsk.remove (toAsk.indexOf (name));

        const auto r = sendDeviceInquiryRequest (name, identityReplyWaitMs);
        if (isDetected (r))
            return r;
    }

    return noDevice;
}

MIDIPortsSelector::Result MIDIPortsSelector::checkKelvoBootloader (unsigned short deviceId, bool panelCheck)
{
    // The Kelvo 52's bootloader answers the identity request like the firmware does; only the
    // firmware answers the alternative inquiry.
    if (stopRequested())
        return aborted;

    auto& s = selector();
    auto input = openInputAt (chosenInputPosition(), getInputName());
    bool replied = false;

    for (int attempt = 0; attempt < alternativeInquiryTries && ! replied; ++attempt)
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

        StoppableWait::sleep (alternativeReplyWaitMs);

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

    auto r = replied ? deviceDetected : bootloaderDetected;

    if (replied && panelCheck && panelUpdateInProgress())
    {
        kpr_log ("DeviceID " + deviceIdText (deviceId) + " detected (panel mode detected)");
        r = panelModeDetected;
    }

    closeInput (input);
    return r;
}

bool MIDIPortsSelector::panelUpdateInProgress()
{
    if (stringVersionToInt (getFirmwareVersion()) < stringVersionToInt (firstPanelStateVersion))
        return false;

    const int panelState = getPanelState();
    return panelState == panelErased || panelState == panelFirmwareSending;
}

int MIDIPortsSelector::findInput (const juce::StringArray& inputs, const juce::String& name)
{
    if (name == autoName)
        return -1;

    const int i = inputs.indexOf (name);

    // The remembered position follows the name: another device plugged in or out moves it.
    if (i >= 0)
    {
        auto& s = selector();
        const juce::ScopedLock sl (s._lock);
        if (s._inputName == name)
            s._inputIndex = i;
    }

    return i;
}

int MIDIPortsSelector::chosenInputPosition()
{
    return findInput (MidiPorts::getInputNames(), getInputName());
}

void MIDIPortsSelector::selectReplyingInput()
{
    auto& s = selector();
    juce::String replyingName;

    {
        const juce::ScopedLock sl (s._lock);
        if (! s._replyingInputRecorded || s._inputIndex != -1)
            return;

        replyingName = s._replyingInputName;
    }

    const auto inputs = MidiPorts::getInputNames();
    const int i = inputs.indexOf (replyingName);
    const auto name = i >= 0 ? inputs[i] : juce::String();

    {
        const juce::ScopedLock sl (s._lock);

        // A setter may have chosen an input meanwhile. A reply from another input that came in
        // since stays recorded for the next wait.
        if (s._inputIndex != -1)
            return;

        if (s._replyingInputName == replyingName)
            s._replyingInputRecorded = false;

        s._inputIndex = i;
        s._inputName = name;
    }

    kpr_log ("Select MIDI input " + juce::String (i) + " : [" + name + "]");
}

MIDIPortsSelector::Result MIDIPortsSelector::sendDeviceInquiryRequest (juce::String name, int waitMs)
{
    auto& s = selector();
    const auto outputs = MidiPorts::getOutputNames();
    const int i = outputs.indexOf (name);

    if (stopRequested())
        return aborted;

    if constexpr (Flavour::inquiryEndsAtQuit)
        if (quitMessagePosted())
            return aborted;

    auto output = openOutputAt (i, name);
    if (output != nullptr)
        output->sendMessageNow (DeviceMessages::identityRequest());

    kpr_log (name + " : send Device Inquiry Request...");

    if constexpr (Flavour::missingOutputMeansAuto)
        if (i < 0)
            fallBackToAutoOutput();

    // A stop ends the wait early; the reply flags are judged as after a full wait.
    StoppableWait::sleep (waitMs);

    // Chosen here rather than by the reply handler, which may not fetch the input list.
    selectReplyingInput();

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

    return openOutputAt (i, name);
}

int MIDIPortsSelector::getPanelState()
{
    auto& s = selector();
    unsigned short deviceId;

    {
        const juce::ScopedLock sl (s._lock);
        deviceId = s._deviceId;
    }

    const auto request = DeviceMessages::panelStateRequest (deviceId);
    auto input = openInputAt (chosenInputPosition(), getInputName());

    if (auto output = s.getSelectedMidiOutput())
        output->sendMessageNow (request);

    if (stopRequested())
    {
        closeInput (input);
        return aborted;
    }

    StoppableWait::sleep (panelReplyWaitMs);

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

    // A port is still there while its name is listed, wherever it stands now: another device
    // plugged in or out moves the positions, not the instrument. An empty name (a reply from an
    // unlisted input) stands for no position at all.
    const auto inputs = MidiPorts::getInputNames();
    const auto outputs = MidiPorts::getOutputNames();
    const int inputNow = inputs.indexOf (inputName);
    const int outputNow = outputs.indexOf (outputName);

    const auto listed = [] (int now, const juce::String& name, int remembered)
    {
        return now >= 0 || (name.isEmpty() && remembered < 0);
    };

    if (! listed (inputNow, inputName, inputIndex) || ! listed (outputNow, outputName, outputIndex))
        return noDevice;

    {
        const juce::ScopedLock sl (s._lock);

        if (inputNow >= 0 && s._inputName == inputName)
            s._inputIndex = inputNow;

        if (outputNow >= 0 && s._outputName == outputName)
            s._outputIndex = outputNow;
    }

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
    s._lastKnownOutputName = {};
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
    s._lastKnownOutputName = {};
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

juce::String MIDIPortsSelector::getLastKnownOutputName()
{
    auto& s = selector();
    const juce::ScopedLock sl (s._lock);
    return s._lastKnownOutputName;
}

void MIDIPortsSelector::fallBackToAutoInput (const juce::String& inputName)
{
    auto& s = selector();
    const juce::ScopedLock sl (s._lock);

    // Only the choice this poll began with: a setter may have chosen another input meanwhile.
    if (s._inputName == inputName)
    {
        s._inputIndex = -1;
        s._inputName = autoName;
    }
}

void MIDIPortsSelector::fallBackToAutoOutput()
{
    auto& s = selector();
    const juce::ScopedLock sl (s._lock);

    if (s._outputName != autoName)
        s._lastKnownOutputName = s._outputName;

    s._outputName = autoName;
}

juce::String MIDIPortsSelector::getFirmwareVersion()
{
    auto& s = selector();
    const juce::ScopedLock sl (s._lock);
    return s._firmwareVersion;
}
