#pragma once

#if defined (_WIN32)

#include "midi/RawMidiSink.h"

#include <memory>

class WinMMOutput;

/** A Windows multimedia MIDI output that sends every packet as one long message.

    A short message (midiOutShortMsg) must be one whole channel or system message; a packet of
    one to three bytes that is not (a firmware's tail, "xx yy F7") would be lost. A long message
    carries any bytes as they stand, so every packet takes that path, whatever its length.
    Closing only closes: a reset would send note-off and sustain-off on every channel of the
    device, to the instrument and to every other synthesizer behind it.
*/
class WinMMRawMidiSink final : public RawMidiSink
{
public:
    /** Opens the output at position index of the list that JUCE shows (the devices whose
        capabilities can be read, in device-id order); null when it cannot be opened. */
    static std::unique_ptr<WinMMRawMidiSink> open (int index);

    /** A sink on an opened output (tests hand in one that records the calls). */
    explicit WinMMRawMidiSink (std::unique_ptr<WinMMOutput> output);

    ~WinMMRawMidiSink() override;

    bool send (const std::uint8_t* bytes, std::size_t size) override;

private:
    std::unique_ptr<WinMMOutput> output;

    WinMMRawMidiSink (const WinMMRawMidiSink&) = delete;
    WinMMRawMidiSink& operator= (const WinMMRawMidiSink&) = delete;
};

#endif
