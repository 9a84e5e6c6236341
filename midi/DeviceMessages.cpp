#include "midi/DeviceMessages.h"
#include "midi/PollResult.h"

#include <algorithm>

namespace DeviceMessages
{
namespace
{
    /** The data bytes of a SysEx message (after F0, without the closing F7). */
    struct SysExData
    {
        explicit SysExData (const juce::MidiMessage& message)
        {
            if (message.getRawDataSize() > 0 && message.isSysEx())
            {
                bytes = message.getSysExData();
                size = juce::jmax (0, message.getSysExDataSize());
            }
        }

        bool startsWith (std::initializer_list<juce::uint8> expected) const
        {
            return size >= (int) expected.size() && std::equal (expected.begin(), expected.end(), bytes);
        }

        bool isSysEx() const { return bytes != nullptr; }
        juce::uint8 operator[] (int index) const { return bytes[index]; }

        const juce::uint8* bytes = nullptr;
        int size = 0;
    };

    juce::MidiMessage sysEx (std::initializer_list<juce::uint8> data)
    {
        return juce::MidiMessage::createSysExMessage (data.begin(), (int) data.size());
    }

    juce::uint8 lowBits (unsigned short deviceId) { return (juce::uint8) (deviceId & 0x7f); }
    juce::uint8 highByte (unsigned short deviceId) { return (juce::uint8) (deviceId >> 8); }

    constexpr int identityReplySize = 13;

    /** The maker's identity reply up to the family code's high byte; p[6] tells the polled device
        (its low seven bits) from its bootloader (0F). */
    bool isMakersIdentityReplyFor (const SysExData& p, unsigned short deviceId)
    {
        return p.size >= identityReplySize
            && p.startsWith ({ 0x7e, 0x7f, 0x06, 0x02, 0x04 })
            && p[5] == highByte (deviceId);
    }

    juce::String formatVersion (int a, int b, int c)         { return juce::String::formatted ("%d.%d.%d", a, b, c); }
    juce::String formatBuild (int a, int b, int c, int d)    { return juce::String::formatted ("%d.%d.%dp%d", a, b, c, d); }

    juce::String detectedLine (unsigned short deviceId, const juce::String& version)
    {
        return "DeviceID " + juce::String::formatted ("%04X", (int) deviceId)
             + " detected (firmware version : " + version;
    }

    //==============================================================================================
    // The identity reply of each instrument. p holds at least identityReplySize bytes: p[7] and
    // p[8] are the family member, p[9] to p[12] the software revision. A reply that none of an
    // instrument's rules matches leaves the installed firmware as it was.

    constexpr unsigned short tessarilDeviceId = 0x0008;
    constexpr unsigned short lumendrixDeviceId = 0x000b;

    /** Member 00 00: the reply of a released firmware, whose revision bytes hold its version. */
    bool isReleaseReply (const SysExData& p)
    {
        return p[7] == 0x00 && p[8] == 0x00;
    }

    /** The Lumendrix's and the Kelvo 52's revision: a.b.c in p[10] to p[12] with the build number
        in p[9], where a build 0 has no "p" part. Their early "1.0.n" versions set a "?" (3F)
        marker instead, and each instrument keeps the marker and the number in its own byte. */
    juce::String revisionVersion (const SysExData& p, int markerIndex, int numberIndex)
    {
        if (p[9] != 0x00)
            return formatBuild (p[10], p[11], p[12], p[9]);

        if (p[10] == 0x00 && p[markerIndex] == 0x3f)
            return juce::String::formatted ("1.0.%d", (int) p[numberIndex]);

        return formatVersion (p[10], p[11], p[12]);
    }

    /** The Tessaril: v = p[10] * 128 + p[9] gives the version v / 100, v / 10 % 10, v % 10. */
    void decodeTessarilReply (const SysExData& p, InstalledFirmware& firmware)
    {
        if (! isReleaseReply (p))
            return;

        const int v = p[10] * 128 + p[9];
        firmware.version = formatVersion (v / 100, (v / 10) % 10, v % 10);
        firmware.bootloader = false;
    }

    /** The Kelvo 52: marker in p[12], number in p[11]. Its bootloader answers as its firmware does
        (the port selector tells the two apart with the alternative inquiry). */
    void decodeKelvoReply (const SysExData& p, InstalledFirmware& firmware)
    {
        if (! isReleaseReply (p))
            return;

        firmware.version = revisionVersion (p, 12, 11);
        firmware.bootloader = false;
    }

    /** The Lumendrix: marker in p[11], number in p[12]. Its bootloader answers with member 00 01,
        or with the signature 00 00 00 00 64 00 in p[7] to p[12]. */
    void decodeLumendrixReply (const SysExData& p, InstalledFirmware& firmware)
    {
        const bool bootloaderSignature = isReleaseReply (p) && p[9] == 0x00 && p[10] == 0x00
                                      && p[11] == 0x64 && p[12] == 0x00;

        if ((p[7] == 0x00 && p[8] == 0x01) || bootloaderSignature)
        {
            firmware.version = {};
            firmware.bootloader = true;
        }
        else if (isReleaseReply (p))
        {
            firmware.version = revisionVersion (p, 11, 12);
            firmware.bootloader = false;
        }
    }
}

//==================================================================================================
juce::MidiMessage identityRequest()
{
    return sysEx ({ 0x7e, 0x7f, 0x06, 0x01 });
}

juce::MidiMessage alternativeDeviceInquiry()
{
    return sysEx ({ 0x04, lowBits (kelvoDeviceId), 0x16, 0x01 });
}

juce::MidiMessage panelStateRequest (unsigned short deviceId)
{
    return sysEx ({ 0x04, lowBits (deviceId), 0x31, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 });
}

juce::MidiMessage eraseRequest (unsigned short deviceId)
{
    return sysEx ({ 0x04, lowBits (deviceId), 0x11 });
}

juce::MidiMessage panelUpdateStateRequest (unsigned short deviceId)
{
    return sysEx ({ 0x04, lowBits (deviceId), 0x31, 0x00 });
}

//==================================================================================================
ReplyKind classify (const juce::MidiMessage& message, unsigned short deviceId)
{
    const SysExData p (message);

    if (! p.isSysEx())
        return ReplyKind::none;

    if (isMakersIdentityReplyFor (p, deviceId) && p[6] == lowBits (deviceId))
        return ReplyKind::identity;

    if (p.startsWith ({ 0x04, lowBits (kelvoDeviceId), 0x16 }))
        return ReplyKind::alternative;

    if (p.size >= 5 && p.startsWith ({ 0x04, lowBits (kelvoDeviceId), 0x31, 0x01 }))
        return ReplyKind::panelState;

    if (isMakersIdentityReplyFor (p, deviceId) && p[6] == 0x0f)
        return ReplyKind::bootloaderIdentity;

    return ReplyKind::none;
}

juce::String decodeIdentityReply (const juce::MidiMessage& message, unsigned short deviceId,
                                  InstalledFirmware& firmware)
{
    const SysExData p (message);

    // Only a complete identity reply is read; anything shorter was not one (see classify).
    if (p.size < identityReplySize)
        return {};

    switch (deviceId)
    {
        case tessarilDeviceId:
            decodeTessarilReply (p, firmware);
            return detectedLine (deviceId, firmware.version) + ")";

        case kelvoDeviceId:
            decodeKelvoReply (p, firmware);
            return detectedLine (deviceId, firmware.version) + ")";

        case lumendrixDeviceId:
            decodeLumendrixReply (p, firmware);
            return detectedLine (deviceId, firmware.version)
                 + ", bootloader = " + (firmware.bootloader ? "true" : "false") + ")";

        default:
            return {};
    }
}

int decodePanelState (const juce::MidiMessage& message, int previous)
{
    const SysExData p (message);

    if (p.size < 5)
        return previous;

    switch (p[4])
    {
        case 0x00: return PollResult::panelNoUpdate;
        case 0x01: return PollResult::panelErased;
        case 0x02: return PollResult::panelFirmwareSending;
        case 0x03: return PollResult::panelFirmwareSucceeded;
        case 0x04: return PollResult::panelNoUpdate;     // same as 00
        case 0x05: return PollResult::panelUpdateFailed;
        default:   return previous;
    }
}
}
