/*
 * Sends each packet through a non-blocking ALSA sequencer client of its own. open turns the
 * "client-port" identifier into numbers, opens the sequencer, creates an output port and connects
 * it to the destination. send wraps the bytes in one variable-length SysEx event and outputs it
 * directly, pausing and retrying while the queue is full. The destructor closes the sequencer.
 */
#if defined (__linux__)

#include "midi/AlsaRawMidiSink.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <poll.h>

namespace
{
    /** The sequencer's client and port numbers are bytes; 0 to 255. */
    constexpr long maxAddress = 255;

    /** How long to pause while the sequencer has no room; short, to keep the pacing. */
    constexpr int fullRetryPauseMs = 1;

    // Accepts one to three decimal digits only, so strtol cannot overflow and no sign or space
    // slips through: "128" gives 128, "256" and "" fail, and "007" gives 7.
    bool parseNumber (const std::string& text, int& value)
    {
        if (text.empty() || text.size() > 3)
            return false;

        for (const char c : text)
            if (c < '0' || c > '9')
                return false;

        const long v = std::strtol (text.c_str(), nullptr, 10);
        if (v > maxAddress)
            return false;

        value = (int) v;
        return true;
    }
}

bool AlsaRawMidiSink::parseIdentifier (const std::string& identifier, int& client, int& port)
{
    // Splits at the first dash: "20-0" gives client 20 and port 0, while "20-0-1" fails because
    // "0-1" is not all digits.
    const auto dash = identifier.find ('-');
    if (dash == std::string::npos)
        return false;

    return parseNumber (identifier.substr (0, dash), client)
        && parseNumber (identifier.substr (dash + 1), port);
}

snd_seq_event_t AlsaRawMidiSink::packetEvent (int sourcePort, const std::uint8_t* bytes, std::size_t size)
{
    snd_seq_event_t event;
    snd_seq_ev_clear (&event);
    snd_seq_ev_set_source (&event, (unsigned char) sourcePort);
    snd_seq_ev_set_subs (&event);
    snd_seq_ev_set_direct (&event);

    // snd_seq_ev_set_sysex, spelled out without its narrowing of the flags.
    event.type = SND_SEQ_EVENT_SYSEX;
    // Clears the length bits before setting the variable-length bit, so no other length kind stays
    // set.
    event.flags = (unsigned char) ((event.flags & (unsigned char) ~SND_SEQ_EVENT_LENGTH_MASK)
                                   | SND_SEQ_EVENT_LENGTH_VARIABLE);
    event.data.ext.len = (unsigned int) size;
    // The event points at the caller's bytes; send outputs it before returning, so the bytes only
    // need to live for that call.
    event.data.ext.ptr = const_cast<std::uint8_t*> (bytes);
    return event;
}

std::unique_ptr<AlsaRawMidiSink> AlsaRawMidiSink::open (const std::string& identifier)
{
    int client = 0, destination = 0;
    if (! parseIdentifier (identifier, client, destination))
        return {};

    snd_seq_t* sequencer = nullptr;
    // Non-blocking, so a full queue makes the output return -EAGAIN rather than wait; send's retry
    // loop depends on this.
    if (snd_seq_open (&sequencer, "default", SND_SEQ_OPEN_OUTPUT, SND_SEQ_NONBLOCK) < 0 || sequencer == nullptr)
        return {};

    snd_seq_set_client_name (sequencer, "Brenlo Firmware Updater");

    const int port = snd_seq_create_simple_port (sequencer, "Firmware output", SND_SEQ_PORT_CAP_READ,
                                                 SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);

    // Closing the sequencer also drops a port that was created before the connect failed.
    if (port < 0 || snd_seq_connect_to (sequencer, port, client, destination) < 0)
    {
        snd_seq_close (sequencer);
        return {};
    }

    return std::unique_ptr<AlsaRawMidiSink> (new AlsaRawMidiSink (sequencer, port));
}

AlsaRawMidiSink::AlsaRawMidiSink (snd_seq_t* s, int p) : sequencer (s), port (p) {}

AlsaRawMidiSink::~AlsaRawMidiSink()
{
    snd_seq_close (sequencer);   // also removes the port and its connection
}

bool AlsaRawMidiSink::send (const std::uint8_t* bytes, std::size_t size)
{
    // An empty packet sends no event and counts as sent.
    if (size == 0)
        return true;

    auto event = packetEvent (port, bytes, size);
    const auto start = std::chrono::steady_clock::now();

    for (;;)
    {
        const int result = snd_seq_event_output_direct (sequencer, &event);

        if (result >= 0)
            return true;

        const auto waited = std::chrono::steady_clock::now() - start;
        // Any error other than -EAGAIN fails at once. -EAGAIN is retried every millisecond until
        // sendTimeoutMs has passed since the first try.
        if (result != -EAGAIN || waited >= std::chrono::milliseconds (sendTimeoutMs))
            return false;

        ::poll (nullptr, 0, fullRetryPauseMs);
    }
}

#endif
