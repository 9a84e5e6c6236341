#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

/** Every MIDI message the program sends to the instrument, and the decoding of every reply it
    understands, byte for byte. Pure functions: the port selector and the engine call them. */
namespace DeviceMessages
{
    /** The Kelvo 52: its bootloader answers the identity request as its firmware does, so it gets
        the alternative inquiry and, from firmware 1.1.0 on, the panel-state check. */
    constexpr unsigned short kelvoDeviceId = 0x000C;

    //==============================================================================================
    // Requests (complete SysEx messages, F0 ... F7)

    /** F0 7E 7F 06 01 F7 */
    juce::MidiMessage identityRequest();

    /** F0 04 0C 16 01 F7, whatever the device id */
    juce::MidiMessage alternativeDeviceInquiry();

    /** F0 04 dd 31, twelve 00, F7 (dd = deviceId & 7F) */
    juce::MidiMessage panelStateRequest (unsigned short deviceId);

    /** F0 04 dd 11 F7 */
    juce::MidiMessage eraseRequest (unsigned short deviceId);

    /** F0 04 dd 31 00 F7 */
    juce::MidiMessage panelUpdateStateRequest (unsigned short deviceId);

    //==============================================================================================
    // Replies

    enum class ReplyKind
    {
        none,
        identity,             // A: identity reply of the polled device
        alternative,          // B: alternative inquiry reply
        panelState,           // C: panel-state reply
        bootloaderIdentity    // D: bootloader identity reply
    };

    /** Classifies a received message for the polled deviceId; kinds are tested A, B, C, D and the
        first match wins. Anything that is not SysEx, or too short for its kind, is none. */
    ReplyKind classify (const juce::MidiMessage& message, unsigned short deviceId);

    /** What the selector remembers of the instrument's last identity reply. */
    struct InstalledFirmware
    {
        juce::String version;
        bool bootloader = false;
    };

    /** Decodes a kind A reply for deviceId into firmware (rules that do not match leave it
        unchanged) and returns the log line, or the empty text for a device id with no decoding. */
    juce::String decodeIdentityReply (const juce::MidiMessage& message, unsigned short deviceId,
                                      InstalledFirmware& firmware);

    /** The panel state (a PollResult::Result) for a kind C reply, or previous when its
        code is not in the table. */
    int decodePanelState (const juce::MidiMessage& message, int previous);
}
