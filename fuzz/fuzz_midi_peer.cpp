// Feeds arbitrary bytes from a MIDI peer through the virtual input's stream parser into the port
// selector's reply handling, as a reader thread does.
//
// Input layout:
//   [0] [1]  the device id being polled, high byte first (every id, not only the three known ones)
//   [2]      bytes handed to the parser per call, minus one (a socket read may end anywhere)
//   [3...]   the byte stream
//
// The parser keeps SysEx messages of up to longestSysEx bytes here instead of a mebibyte, so that
// short inputs reach its bound: a SysEx message that never ends costs no more than any other.
//
// Every message the parser hands on must be well formed, the selector's state must stay
// consistent after each one, and after any input a peer that ends its message and answers
// properly must be understood. Anything else, and every sanitizer report, is a finding.
#include "midi/MidiStreamParser.h"
#include "tests/core/SelectorTestAccess.h"

#include <cstdint>
#include <cstdlib>

namespace
{
    using Access = MIDIPortsSelectorTestAccess;

    /** Longer than every reply the selector understands (the alternative reply has 16 bytes). */
    constexpr size_t longestSysEx = 64;

    /** The peer's port, as a virtual input names it. */
    class PeerPort final : public MidiInputPort
    {
    public:
        juce::String getName() const override { return "Tessaril"; }
        void start() override {}
        void stop() override {}
    };

    // Data bytes after a status byte below F0, or after F1 to F6.
    int dataBytesAfter (std::uint8_t status)
    {
        switch (status & 0xF0)
        {
            case 0x80: case 0x90: case 0xA0: case 0xB0: case 0xE0: return 2;
            case 0xC0: case 0xD0: return 1;
            default: break;
        }

        return status == 0xF2 ? 2 : (status == 0xF1 || status == 0xF3) ? 1 : 0;
    }

    void check (bool condition)
    {
        if (! condition)
            __builtin_trap();
    }

    /** A message as the parser may hand it on: one whole SysEx, or one message of its MIDI 1.0
        length with a defined status. */
    void checkWellFormed (const juce::MidiMessage& message)
    {
        const auto* bytes = message.getRawData();
        const int size = message.getRawDataSize();
        check (size >= 1);

        if (bytes[0] == 0xF0)
        {
            check (size >= 2 && (size_t) size <= longestSysEx && bytes[size - 1] == 0xF7);
            for (int i = 1; i < size - 1; ++i)
                check (bytes[i] < 0x80);
            return;
        }

        check (bytes[0] >= 0x80 && bytes[0] != 0xF7 && bytes[0] != 0xF4 && bytes[0] != 0xF5
               && bytes[0] != 0xF9 && bytes[0] != 0xFD);
        check (size == 1 + (bytes[0] >= 0xF8 ? 0 : dataBytesAfter (bytes[0])));
        for (int i = 1; i < size; ++i)
            check (bytes[i] < 0x80);
    }

    /** What the selector publishes in one section must fit together. */
    void checkSelector()
    {
        const auto reply = Access::reply();
        check (! reply.bootloader || reply.version.isEmpty());

        const int panel = Access::panelState();
        check (panel == 0 || (panel >= MIDIPortsSelector::panelNoUpdate && panel <= MIDIPortsSelector::panelUpdateFailed));
    }
}

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // Virtual ports in a folder that does not exist: no system MIDI is touched (the reply handler
    // calls nothing in the port layer; a poll would find no ports).
    setenv ("BRENLO_VIRTUAL_MIDI", "/nonexistent/brenlo-fuzz-midi", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;

    const auto deviceId = (unsigned short) ((data[0] << 8) | data[1]);
    const size_t chunk = (size_t) data[2] + 1;

    Access::reset();
    Access::setDeviceId (deviceId);

    PeerPort port;
    auto& selector = FirmwareUpdater::_MIDISelector;

    MidiStreamParser parser ([&] (const juce::MidiMessage& message)
    {
        checkWellFormed (message);
        selector.handleIncomingMidiMessage (&port, message);
        checkSelector();
    }, longestSysEx);

    for (size_t i = 3; i < size; i += chunk)
        parser.feed (data + i, std::min (chunk, size - i));

    // The peer ends whatever it left open and answers properly: the panel state and, where the
    // id can be sent at all (its high byte is a data byte), the identity reply are understood.
    const juce::uint8 answer[] = { 0xF7, 0xF0, 0x04, 0x0C, 0x31, 0x01, 0x03, 0xF7,
                                   0xF0, 0x7E, 0x7F, 0x06, 0x02, 0x04, (juce::uint8) (deviceId >> 8),
                                   (juce::uint8) (deviceId & 0x7F), 0x00, 0x00, 0x6E, 0x00, 0x00, 0x00, 0xF7 };
    Access::setReply ({ false, false, "Unknown" });
    parser.feed (answer, sizeof (answer));

    check (Access::panelState() == MIDIPortsSelector::panelFirmwareSucceeded);

    if (deviceId >> 8 < 0x80)
    {
        const auto reply = Access::reply();
        check (reply.replied);
        check (deviceId != 0x0008 || reply.version == "1.1.0");
    }

    return 0;
}
