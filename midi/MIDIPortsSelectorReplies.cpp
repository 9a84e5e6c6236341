// The selector's reply handler. It runs on the thread that delivers an input's messages: on
// Windows the MIDI driver's own callback, where a call into the MIDI system (a device list, an
// open, a send) can deadlock. So nothing in this file calls into the MIDI system or MidiPorts: a
// reply is decoded and recorded under the lock, and the polling thread does the rest after its
// wait (MIDIPortsSelector::selectReplyingInput).
#include "midi/MIDIPortsSelector.h"
#include "midi/DeviceMessages.h"
#include "midi/Log.h"

void MIDIPortsSelector::handleIncomingMidiMessage (MidiInputPort* source, const juce::MidiMessage& message)
{
    if (message.getRawDataSize() < 1 || message.getRawData()[0] != 0xF0)
        return;

    unsigned short deviceId;
    {
        const juce::ScopedLock sl (_lock);
        deviceId = _deviceId;
    }

    switch (DeviceMessages::classify (message, deviceId))
    {
        case DeviceMessages::ReplyKind::identity:
            acceptIdentityReply (source, message, deviceId, false);
            break;

        case DeviceMessages::ReplyKind::bootloaderIdentity:
            acceptIdentityReply (source, message, deviceId, true);
            break;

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

        case DeviceMessages::ReplyKind::none:
        default:
            break;
    }
}

void MIDIPortsSelector::acceptIdentityReply (MidiInputPort* source, const juce::MidiMessage& message,
                                             unsigned short deviceId, bool fromBootloader)
{
    // The name the port keeps from its open: asking it calls nothing in the MIDI system.
    const auto sourceName = source != nullptr ? source->getName() : juce::String();
    juce::String line;

    {
        // One section: a poll never sees the flag with the previous reply's version, flag or input.
        const juce::ScopedLock sl (_lock);
        DeviceMessages::InstalledFirmware firmware { _firmwareVersion, _bootloader };

        if (fromBootloader)
            firmware = { juce::String(), true };
        else
            line = DeviceMessages::decodeIdentityReply (message, deviceId, firmware);

        _identityReplied = true;
        _firmwareVersion = firmware.version;
        _bootloader = firmware.bootloader;
        _replyingInputRecorded = true;
        _replyingInputName = sourceName;
    }

    if (line.isNotEmpty())
        kpr_log (line);
}
