#pragma once

#include <cstddef>
#include <cstdint>

/** Where an output port of the real MIDI service puts its bytes.

    The sender cuts a firmware into packets that may begin or end inside a SysEx message, and the
    instrument needs each packet on the wire exactly as cut. JUCE's own outputs do not promise
    that (ALSA's event encoder drops a packet that is not a whole message; WinMM loses a short
    one that is not a whole short message), so each platform has a sink that hands the bytes to
    the operating system unparsed. Tests record what a port hands over through the same seam.
*/
class RawMidiSink
{
public:
    virtual ~RawMidiSink() = default;

    /** Sends size bytes as one unit, exactly as they stand; false when they could not go out
        within the sink's time bound. size 0 sends nothing and succeeds. */
    virtual bool send (const std::uint8_t* bytes, std::size_t size) = 0;
};
