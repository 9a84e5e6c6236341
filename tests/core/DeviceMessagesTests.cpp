/*
 * Pins down the byte-level behaviour of DeviceMessages. It covers the exact SysEx bytes of each
 * request it builds, how classify sorts an incoming message into a reply kind for a given device
 * id, and how identity and panel-state replies are decoded into firmware versions and selector
 * results. Every test is table-driven: each case carries a name that SCOPED_TRACE attaches to any
 * failure. Messages are built from plain byte vectors through messageOf and read back through
 * bytesOf, so expectations are written as whole raw messages including F0 and F7. Decoding tests
 * first assert that classify accepts the message, so a failed classification stops the test before
 * any decode check.
 */
#include "midi/DeviceMessages.h"
#include "midi/MIDIPortsSelector.h"

#include <gtest/gtest.h>
#include <vector>

using Bytes = std::vector<juce::uint8>;
using Kind = DeviceMessages::ReplyKind;

namespace
{
    // Copies every raw byte, so for SysEx the result includes the leading F0 and the trailing F7
    // and compares directly against the byte tables below.
    Bytes bytesOf (const juce::MidiMessage& message)
    {
        return Bytes (message.getRawData(), message.getRawData() + message.getRawDataSize());
    }

    // JUCE reads the bytes by their first status byte, which is how the note-on and control-change
    // cases become non-SysEx messages while F0 … F7 vectors become SysEx.
    juce::MidiMessage messageOf (const Bytes& bytes)
    {
        return juce::MidiMessage (bytes.data(), (int) bytes.size());
    }

    /** A complete identity reply from the maker: 7E 7F 06 02 04, family hi lo, then p[7..12]. */
    Bytes identityReply (juce::uint8 familyHigh, juce::uint8 familyLow, Bytes p7to12)
    {
        // p indexes the data bytes after F0, so a raw vector index is the p index plus one:
        // wrongChannel[2] edits p[1] (7F) and wrongManufacturer[5] edits p[4] (04). With six bytes
        // passed in, the reply has 13 data bytes and 15 bytes in all.
        p7to12.insert (p7to12.begin(), { 0xf0, 0x7e, 0x7f, 0x06, 0x02, 0x04, familyHigh, familyLow });
        p7to12.push_back (0xf7);
        return p7to12;
    }

    // Kinds are compared as names so that a failed expectation prints readable text. The trailing
    // "?" covers a value outside the listed enumerators, for which the switch returns nothing.
    std::string kindName (Kind kind)
    {
        switch (kind)
        {
            case Kind::none:               return "none";
            case Kind::identity:           return "identity";
            case Kind::alternative:        return "alternative";
            case Kind::panelState:         return "panelState";
            case Kind::bootloaderIdentity: return "bootloaderIdentity";
        }
        return "?";
    }
}

TEST (DeviceMessages, RequestsHaveTheirExactBytes)
{
    struct Case { const char* name; juce::MidiMessage message; Bytes expected; };

    const Bytes twelveZeros (12, 0x00);
    // Panel-state request: F0 04, the device byte, 31, twelve zero bytes and F7, 17 bytes in all,
    // which the size check at the end of the test pins separately.
    const auto panelState = [&] (juce::uint8 dd)
    {
        Bytes b { 0xf0, 0x04, dd, 0x31 };
        b.insert (b.end(), twelveZeros.begin(), twelveZeros.end());
        b.push_back (0xf7);
        return b;
    };

    // The device byte in every request is the low seven bits of the id: 01FF gives 7F, 1280 gives
    // 00, 00C8 gives 48 and FFFF gives 7F. Ids that differ only in bit 7 and above therefore build
    // the same request.
    const Case cases[] = {
        { "identity request",             DeviceMessages::identityRequest(),                 { 0xf0, 0x7e, 0x7f, 0x06, 0x01, 0xf7 } },
        { "alternative inquiry",          DeviceMessages::alternativeDeviceInquiry(),        { 0xf0, 0x04, 0x0c, 0x16, 0x01, 0xf7 } },
        { "panel state 0008",             DeviceMessages::panelStateRequest (0x0008),        panelState (0x08) },
        { "panel state 000C",             DeviceMessages::panelStateRequest (0x000c),        panelState (0x0c) },
        { "panel state 01FF",             DeviceMessages::panelStateRequest (0x01ff),        panelState (0x7f) },
        { "panel state 1280",             DeviceMessages::panelStateRequest (0x1280),        panelState (0x00) },
        { "erase 0008",                   DeviceMessages::eraseRequest (0x0008),             { 0xf0, 0x04, 0x08, 0x11, 0xf7 } },
        { "erase 000B",                   DeviceMessages::eraseRequest (0x000b),             { 0xf0, 0x04, 0x0b, 0x11, 0xf7 } },
        { "erase 00C8",                   DeviceMessages::eraseRequest (0x00c8),             { 0xf0, 0x04, 0x48, 0x11, 0xf7 } },
        { "panel update state 000C",      DeviceMessages::panelUpdateStateRequest (0x000c),  { 0xf0, 0x04, 0x0c, 0x31, 0x00, 0xf7 } },
        { "panel update state FFFF",      DeviceMessages::panelUpdateStateRequest (0xffff),  { 0xf0, 0x04, 0x7f, 0x31, 0x00, 0xf7 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (bytesOf (c.message), c.expected);
        EXPECT_TRUE (c.message.isSysEx());
    }

    EXPECT_EQ (DeviceMessages::panelStateRequest (0x0008).getRawDataSize(), 17);
}

TEST (DeviceMessages, RepliesAreClassifiedInOrderAByLengthAndContent)
{
    struct Case { const char* name; Bytes bytes; unsigned short deviceId; Kind expected; };

    // These are p[7..12]. With p[9] = 6E the reply would decode as 1.1.0 for device 0008, but in
    // this test only its length and header matter.
    const Bytes release { 0x00, 0x00, 0x6e, 0x00, 0x00, 0x00 };
    auto withExtra = identityReply (0x00, 0x08, release);
    // Two bytes go in before F7, giving 15 data bytes: extra bytes after p[12] still classify as
    // identity.
    withExtra.insert (withExtra.end() - 1, { 0x11, 0x22 });

    auto nineDataBytes = identityReply (0x00, 0x08, release);
    // Keeps raw bytes 0..9 (F0 and p[0..8]) plus F7, so 9 data bytes remain.
    nineDataBytes.erase (nineDataBytes.begin() + 10, nineDataBytes.end() - 1);

    auto twelveDataBytes = identityReply (0x00, 0x08, release);
    // Drops p[12], leaving 12 data bytes, one short of the 13 that the accepted identity replies
    // here have.
    twelveDataBytes.erase (twelveDataBytes.end() - 2);

    auto wrongChannel = identityReply (0x00, 0x08, release);
    wrongChannel[2] = 0x00;

    auto wrongManufacturer = identityReply (0x00, 0x08, release);
    wrongManufacturer[5] = 0x05;

    // A bootloader reply (low byte 0F) cut to 12 data bytes, to show that the bootloader kind is
    // held to the same length.
    auto shortBootloader = identityReply (0x00, 0x0f, release);
    shortBootloader.erase (shortBootloader.end() - 2);

    // The cases pin the order of checks. An identity reply matches when its high byte equals the
    // id's high byte and its low byte equals the id's low seven bits, so id 0188 matches 01 08. A
    // reply with low byte 0F is the bootloader of any id with that high byte, unless the id's own
    // low seven bits are 0F (000F, 008F), where the identity match is taken first. Alternative and
    // panel-state replies match by content alone, needing at least 3 and 5 data bytes and a second
    // byte of 0C.
    const Case cases[] = {
        // Kind A: the polled device's identity reply
        { "identity reply of 0008",                 identityReply (0x00, 0x08, release),   0x0008, Kind::identity },
        { "identity reply with bytes after 13",     withExtra,                             0x0008, Kind::identity },
        { "identity reply of 000C",                 identityReply (0x00, 0x0c, release),   0x000c, Kind::identity },
        { "low seven bits of the low byte",         identityReply (0x01, 0x08, release),   0x0188, Kind::identity },
        { "another device's reply",                 identityReply (0x00, 0x0c, release),   0x0008, Kind::none },
        { "high byte differs",                      identityReply (0x00, 0x08, release),   0x0108, Kind::none },
        { "channel not 7F",                         wrongChannel,                          0x0008, Kind::none },
        { "manufacturer not 04",                    wrongManufacturer,                     0x0008, Kind::none },
        { "9 data bytes",                           nineDataBytes,                         0x0008, Kind::none },
        { "12 data bytes",                          twelveDataBytes,                       0x0008, Kind::none },

        // Kind D: the bootloader, and A winning when the device's low bits are 0F
        { "bootloader of 0008",                     identityReply (0x00, 0x0f, release),   0x0008, Kind::bootloaderIdentity },
        { "bootloader of 0108",                     identityReply (0x01, 0x0f, release),   0x0108, Kind::bootloaderIdentity },
        { "bootloader, high byte differs",          identityReply (0x01, 0x0f, release),   0x0008, Kind::none },
        { "bootloader with 12 data bytes",          shortBootloader,                       0x0008, Kind::none },
        { "device 000F: kind A wins over D",        identityReply (0x00, 0x0f, release),   0x000f, Kind::identity },
        { "device 008F: kind A wins over D",        identityReply (0x00, 0x0f, release),   0x008f, Kind::identity },

        // Kind B: the alternative inquiry reply, whatever the device id
        { "alternative reply, 3 data bytes",        { 0xf0, 0x04, 0x0c, 0x16, 0xf7 },      0x000c, Kind::alternative },
        { "alternative reply, full",                { 0xf0, 0x04, 0x0c, 0x16, 0, 0, 0, 0, 0, 0, 0, 0, 0x64, 0, 0, 0xf7 },
                                                                                           0x0008, Kind::alternative },
        { "alternative reply, 2 data bytes",        { 0xf0, 0x04, 0x0c, 0xf7 },            0x000c, Kind::none },
        { "alternative reply, other second byte",   { 0xf0, 0x04, 0x08, 0x16, 0xf7 },      0x0008, Kind::none },

        // Kind C: the panel-state reply, whatever the device id
        { "panel state reply",                      { 0xf0, 0x04, 0x0c, 0x31, 0x01, 0x02, 0xf7 }, 0x0008, Kind::panelState },
        { "panel state reply, 4 data bytes",        { 0xf0, 0x04, 0x0c, 0x31, 0x01, 0xf7 },       0x000c, Kind::none },
        { "panel state reply, other second byte",   { 0xf0, 0x04, 0x08, 0x31, 0x01, 0x00, 0xf7 }, 0x0008, Kind::none },
        { "panel state reply, p[3] not 01",         { 0xf0, 0x04, 0x0c, 0x31, 0x00, 0x00, 0xf7 }, 0x000c, Kind::none },

        // Not SysEx, or empty
        { "note-on",                                { 0x90, 0x3c, 0x7f },                  0x0008, Kind::none },
        { "program change",                         { 0xc0, 0x04 },                        0x0008, Kind::none },
        { "control change",                         { 0xb0, 0x7e, 0x7f },                  0x0008, Kind::none },
        { "empty SysEx",                            { 0xf0, 0xf7 },                        0x0008, Kind::none },
        { "identity request echoed",                { 0xf0, 0x7e, 0x7f, 0x06, 0x01, 0xf7 }, 0x0008, Kind::none },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (kindName (DeviceMessages::classify (messageOf (c.bytes), c.deviceId)), kindName (c.expected));
    }
}

TEST (DeviceMessages, IdentityRepliesDecodePerDevice)
{
    // before is the firmware handed in; version and bootloader are what it must hold afterwards;
    // line is the text decodeIdentityReply returns, empty for devices it does not decode.
    struct Case
    {
        const char* name;
        unsigned short deviceId;
        Bytes p7to12;
        DeviceMessages::InstalledFirmware before;
        juce::String version;
        bool bootloader;
        juce::String line;
    };

    // The starting state for replies that get decoded. Cases whose reply is not decoded start from
    // other values, to show that the firmware is left untouched.
    const DeviceMessages::InstalledFirmware unknown { "Unknown", true };

    // For 0008, p[9] = 6E and p[10] = 0 give v = 110, shown as 1.1.0. p[9] = p[10] = 7F give 127 ×
    // 128 + 127 = 16383, split as 163, 8 and 3, so the first part is v / 100 and can exceed nine.
    // A decode happens only when p[7] and p[8] are both 00. Otherwise the version and bootloader
    // flag keep their prior values, and the line reports the prior version.
    const Case cases[] = {
        // 0008: v = p[10] × 128 + p[9] gives hundreds, tens and units
        { "0008 1.1.0",            0x0008, { 0, 0, 0x6e, 0x00, 0, 0 }, unknown, "1.1.0",   false,
          "DeviceID 0008 detected (firmware version : 1.1.0)" },
        { "0008 1.2.9",            0x0008, { 0, 0, 0x01, 0x01, 0, 0 }, unknown, "1.2.9",   false,
          "DeviceID 0008 detected (firmware version : 1.2.9)" },
        { "0008 163.8.3",          0x0008, { 0, 0, 0x7f, 0x7f, 0x55, 0x66 }, unknown, "163.8.3", false,
          "DeviceID 0008 detected (firmware version : 163.8.3)" },
        { "0008 p[7] not 00",      0x0008, { 1, 0, 0x6e, 0x00, 0, 0 }, { "1.0.0", true }, "1.0.0", true,
          "DeviceID 0008 detected (firmware version : 1.0.0)" },
        { "0008 p[8] not 00",      0x0008, { 0, 1, 0x6e, 0x00, 0, 0 }, unknown, "Unknown", true,
          "DeviceID 0008 detected (firmware version : Unknown)" },

        // 000C: build in p[9], "1.0.%d" with the number in p[11] and 3F in p[12]
        { "000C 1.2.3",            0x000c, { 0, 0, 0x00, 0x01, 0x02, 0x03 }, unknown, "1.2.3",   false,
          "DeviceID 000C detected (firmware version : 1.2.3)" },
        { "000C 1.2.3p5",          0x000c, { 0, 0, 0x05, 0x01, 0x02, 0x03 }, unknown, "1.2.3p5", false,
          "DeviceID 000C detected (firmware version : 1.2.3p5)" },
        { "000C 1.0.7",            0x000c, { 0, 0, 0x00, 0x00, 0x07, 0x3f }, unknown, "1.0.7",   false,
          "DeviceID 000C detected (firmware version : 1.0.7)" },
        { "000C marker in p[11]",  0x000c, { 0, 0, 0x00, 0x00, 0x3f, 0x07 }, unknown, "0.63.7",  false,
          "DeviceID 000C detected (firmware version : 0.63.7)" },
        { "000C marker, p[10] set",0x000c, { 0, 0, 0x00, 0x02, 0x07, 0x3f }, unknown, "2.7.63",  false,
          "DeviceID 000C detected (firmware version : 2.7.63)" },
        { "000C p[8] not 00",      0x000c, { 0, 1, 0x00, 0x01, 0x02, 0x03 }, { "3.0.0", true }, "3.0.0", true,
          "DeviceID 000C detected (firmware version : 3.0.0)" },

        // 000B: bootloader by 00 01 or by the signature, "1.0.%d" with 3F in p[11] and the number in p[12]
        { "000B bootloader 00 01", 0x000b, { 0, 1, 0x05, 0x01, 0x02, 0x03 }, unknown, "",        true,
          "DeviceID 000B detected (firmware version : , bootloader = true)" },
        { "000B signature",        0x000b, { 0, 0, 0x00, 0x00, 0x64, 0x00 }, { "1.2.3", false }, "", true,
          "DeviceID 000B detected (firmware version : , bootloader = true)" },
        { "000B 1.2.3p5",          0x000b, { 0, 0, 0x05, 0x01, 0x02, 0x03 }, unknown, "1.2.3p5", false,
          "DeviceID 000B detected (firmware version : 1.2.3p5, bootloader = false)" },
        { "000B 1.0.7",            0x000b, { 0, 0, 0x00, 0x00, 0x3f, 0x07 }, unknown, "1.0.7",   false,
          "DeviceID 000B detected (firmware version : 1.0.7, bootloader = false)" },
        { "000B marker in p[12]",  0x000b, { 0, 0, 0x00, 0x00, 0x07, 0x3f }, unknown, "0.7.63",  false,
          "DeviceID 000B detected (firmware version : 0.7.63, bootloader = false)" },
        { "000B 1.2.3",            0x000b, { 0, 0, 0x00, 0x01, 0x02, 0x03 }, unknown, "1.2.3",   false,
          "DeviceID 000B detected (firmware version : 1.2.3, bootloader = false)" },
        { "000B near signature",   0x000b, { 0, 0, 0x00, 0x00, 0x64, 0x01 }, unknown, "0.100.1", false,
          "DeviceID 000B detected (firmware version : 0.100.1, bootloader = false)" },
        { "000B p[7] not 00",      0x000b, { 2, 0, 0x00, 0x01, 0x02, 0x03 }, { "2.0.0", true }, "2.0.0", true,
          "DeviceID 000B detected (firmware version : 2.0.0, bootloader = true)" },
        { "000B p[8] is 02",       0x000b, { 0, 2, 0x00, 0x01, 0x02, 0x03 }, { "2.0.0", false }, "2.0.0", false,
          "DeviceID 000B detected (firmware version : 2.0.0, bootloader = false)" },

        // Other devices: nothing decoded, nothing to log
        { "device 0010",           0x0010, { 0, 0, 0x6e, 0x00, 0, 0 }, unknown, "Unknown", true, "" },
        { "device 00AB",           0x00ab, { 0, 0, 0x6e, 0x00, 0, 0 }, unknown, "Unknown", true, "" },
    };

    // 000C and 000B read p[10].p[11].p[12], with a nonzero p[9] appended as "p" and its value
    // (1.2.3p5). 000C gives 1.0.x when p[10] is 0 and p[12] is 3F, but not when p[10] is set; 000B
    // gives 1.0.x when p[11] is 3F. So 00 07 3F gives 1.0.7 on 000C but 0.7.63 on 000B. On 000B,
    // p[7..8] = 00 01 or p[9..12] = 00 00 64 00 marks the bootloader with an empty version.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The low byte is masked to seven bits to match what classify compares. The assertion ends
        // the whole test at the first case that is not an identity reply.
        const auto message = messageOf (identityReply ((juce::uint8) (c.deviceId >> 8),
                                                       (juce::uint8) (c.deviceId & 0x7f), c.p7to12));
        ASSERT_EQ (DeviceMessages::classify (message, c.deviceId), Kind::identity);

        // A copy, because decodeIdentityReply updates the firmware it is given in place and the
        // case itself is const.
        auto firmware = c.before;
        EXPECT_EQ (DeviceMessages::decodeIdentityReply (message, c.deviceId, firmware), c.line);
        EXPECT_EQ (firmware.version, c.version);
        EXPECT_EQ (firmware.bootloader, c.bootloader);
    }
}

TEST (DeviceMessages, ATooShortReplyIsNeverDecoded)
{
    auto bytes = identityReply (0x00, 0x08, { 0, 0, 0x6e, 0x00, 0 });   // 12 data bytes
    DeviceMessages::InstalledFirmware firmware { "Unknown", true };

    // A reply one byte short of 13 data bytes yields no line and leaves the version and flag as
    // they were, even for device 0008, which would otherwise decode.
    EXPECT_EQ (DeviceMessages::decodeIdentityReply (messageOf (bytes), 0x0008, firmware), juce::String());
    EXPECT_EQ (firmware.version, "Unknown");
    EXPECT_TRUE (firmware.bootloader);

    // decodePanelState returns the previous result it was given (7 here) for a reply of only 4
    // data bytes or for a non-SysEx message, so the caller's last known state survives a bad
    // message.
    EXPECT_EQ (DeviceMessages::decodePanelState (messageOf ({ 0xf0, 0x04, 0x0c, 0x31, 0x01, 0xf7 }), 7), 7);
    EXPECT_EQ (DeviceMessages::decodePanelState (messageOf ({ 0x90, 0x3c, 0x7f }), 7), 7);
}

TEST (DeviceMessages, PanelStateCodesMapToResults)
{
    // previous is the result the caller held before this reply; results are compared as ints.
    struct Case { juce::uint8 code; int previous; int expected; };

    const Case cases[] = {
        { 0x00, 0, MIDIPortsSelector::panelNoUpdate },
        { 0x01, 0, MIDIPortsSelector::panelErased },
        { 0x02, 0, MIDIPortsSelector::panelFirmwareSending },
        { 0x03, 0, MIDIPortsSelector::panelFirmwareSucceeded },
        { 0x04, 0, MIDIPortsSelector::panelNoUpdate },
        { 0x05, 0, MIDIPortsSelector::panelUpdateFailed },
        { 0x06, 0, 0 },
        { 0x06, MIDIPortsSelector::panelErased, MIDIPortsSelector::panelErased },
        { 0x7f, MIDIPortsSelector::panelFirmwareSending, MIDIPortsSelector::panelFirmwareSending },
        { 0x05, MIDIPortsSelector::panelErased, MIDIPortsSelector::panelUpdateFailed },
    };

    // Anchors the enum numbering that the int comparisons in the table rely on.
    EXPECT_EQ ((int) MIDIPortsSelector::panelNoUpdate, 5);
    EXPECT_EQ ((int) MIDIPortsSelector::panelUpdateFailed, 9);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "code " << (int) c.code << ", previous " << c.previous);
        // The state code sits at p[4], after 04 0C 31 01. Codes 00 and 04 both map to
        // panelNoUpdate. Unmapped codes (06, 7F) return previous unchanged, while a mapped code
        // replaces any previous: 05 after panelErased gives panelUpdateFailed.
        const auto message = messageOf ({ 0xf0, 0x04, 0x0c, 0x31, 0x01, c.code, 0xf7 });
        ASSERT_EQ (DeviceMessages::classify (message, 0x000c), Kind::panelState);
        EXPECT_EQ (DeviceMessages::decodePanelState (message, c.previous), c.expected);
    }
}
