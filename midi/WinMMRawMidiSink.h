#pragma once

#if defined (_WIN32)

#include "midi/RawMidiSink.h"

#include <memory>

/** A Windows multimedia MIDI output that sends every packet as one long message.

    A short message (midiOutShortMsg) must be one whole channel or system message; a packet of
    one to three bytes that is not (a firmware's tail, "xx yy F7") would be lost. A long message
    carries any bytes as they stand, so every packet takes that path, whatever its length.
*/
class WinMMRawMidiSink final : public RawMidiSink
{
public:
    /** Opens the output at position index of the list that JUCE shows (the devices whose
        capabilities can be read, in device-id order); null when it cannot be opened. */
    static std::unique_ptr<WinMMRawMidiSink> open (int index);

    ~WinMMRawMidiSink() override;

    bool send (const std::uint8_t* bytes, std::size_t size) override;

private:
    struct Handle;
    explicit WinMMRawMidiSink (std::unique_ptr<Handle> handle);

    std::unique_ptr<Handle> handle;

    WinMMRawMidiSink (const WinMMRawMidiSink&) = delete;
    WinMMRawMidiSink& operator= (const WinMMRawMidiSink&) = delete;
};

#endif
