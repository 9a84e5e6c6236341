#pragma once

#if defined (__linux__)

#include "midi/RawMidiSink.h"

#include <alsa/asoundlib.h>
#include <memory>
#include <string>

/** An ALSA sequencer client of our own with one output port, connected to one destination port.

    Every packet goes out as one SysEx event of variable length that carries exactly the packet's
    bytes: ALSA's MIDI port drivers write such an event's bytes to the wire unparsed, so a packet
    cut inside a SysEx message arrives as cut. The sequencer rather than the raw MIDI device,
    because JUCE lists the sequencer's ports (its identifier "client-port" names the destination
    directly) and a raw MIDI device can be held by only one program at a time.
*/
class AlsaRawMidiSink final : public RawMidiSink
{
public:
    /** Connects to the destination that JUCE's identifier names; null when that fails. */
    static std::unique_ptr<AlsaRawMidiSink> open (const std::string& identifier);

    ~AlsaRawMidiSink() override;

    bool send (const std::uint8_t* bytes, std::size_t size) override;

    /** Reads JUCE 7's ALSA identifier "client-port" (two decimal numbers in the sequencer's
        ranges); false for anything else. */
    static bool parseIdentifier (const std::string& identifier, int& client, int& port);

    /** The event that carries one packet from sourcePort to the port's subscribers, at once. */
    static snd_seq_event_t packetEvent (int sourcePort, const std::uint8_t* bytes, std::size_t size);

    /** The longest a packet may wait for room in the sequencer before it is given up. */
    static constexpr int sendTimeoutMs = 1000;

private:
    AlsaRawMidiSink (snd_seq_t* sequencer, int port);

    snd_seq_t* sequencer;
    int port;

    AlsaRawMidiSink (const AlsaRawMidiSink&) = delete;
    AlsaRawMidiSink& operator= (const AlsaRawMidiSink&) = delete;
};

#endif
