#if defined (_WIN32)

#include "midi/WinMMRawMidiSink.h"
#include "midi/WinMMOutput.h"

#include <vector>

namespace
{
    /** Another program may be closing the device; JUCE gives it the same few tries. */
    constexpr int openTries = 4;
    constexpr DWORD busyPauseMs = 100;

    /** A long message leaves at MIDI's 3125 bytes per second; one millisecond per byte on top
        of a second is ample for a driver that is working, and bounds one that is not. */
    constexpr DWORD doneTimeoutBaseMs = 1000;

    /** The pause between looks at the header's done flag. */
    constexpr DWORD donePollMs = 1;

    /** midiOutGetNumDevs' device id of JUCE's list position index: JUCE lists only the devices
        whose capabilities can be read, so a failing device shifts the positions after it. */
    bool deviceIdAt (int index, UINT& deviceId)
    {
        int position = 0;

        for (UINT id = 0; id < midiOutGetNumDevs(); ++id)
        {
            MIDIOUTCAPSW caps {};
            if (midiOutGetDevCapsW (id, &caps, sizeof (caps)) != MMSYSERR_NOERROR)
                continue;

            if (position++ == index)
            {
                deviceId = id;
                return true;
            }
        }

        return false;
    }

    bool waitUntilDone (const MIDIHDR& header, std::size_t size)
    {
        const DWORD limit = doneTimeoutBaseMs + (DWORD) size;
        const DWORD start = GetTickCount();

        while ((header.dwFlags & MHDR_DONE) == 0)
        {
            if (GetTickCount() - start >= limit)
                return false;

            Sleep (donePollMs);
        }

        return true;
    }
}

namespace
{
    /** Gives a header back; false when the driver keeps it past the bound. */
    bool unprepare (WinMMOutput& out, MIDIHDR& header)
    {
        constexpr int unprepareTries = 1000;   // a second of 1 ms pauses

        for (int attempt = 0; attempt < unprepareTries; ++attempt)
        {
            if (out.unprepareHeader (header) != MIDIERR_STILLPLAYING)
                return true;

            Sleep (donePollMs);
        }

        return false;
    }

    /** The system's output behind a handle. */
    class SystemOutput final : public WinMMOutput
    {
    public:
        explicit SystemOutput (HMIDIOUT h) : out (h) {}

        MMRESULT prepareHeader (MIDIHDR& header) override   { return midiOutPrepareHeader (out, &header, sizeof (MIDIHDR)); }
        MMRESULT longMsg (MIDIHDR& header) override         { return midiOutLongMsg (out, &header, sizeof (MIDIHDR)); }
        MMRESULT unprepareHeader (MIDIHDR& header) override { return midiOutUnprepareHeader (out, &header, sizeof (MIDIHDR)); }
        MMRESULT reset() override                           { return midiOutReset (out); }
        MMRESULT close() override                           { return midiOutClose (out); }

    private:
        HMIDIOUT out;
    };
}

std::unique_ptr<WinMMRawMidiSink> WinMMRawMidiSink::open (int index)
{
    UINT deviceId = 0;
    if (index < 0 || ! deviceIdAt (index, deviceId))
        return {};

    for (int attempt = 0; attempt < openTries; ++attempt)
    {
        HMIDIOUT out = nullptr;
        const auto result = midiOutOpen (&out, deviceId, 0, 0, CALLBACK_NULL);

        if (result == MMSYSERR_NOERROR)
            return std::make_unique<WinMMRawMidiSink> (std::make_unique<SystemOutput> (out));

        if (result != MMSYSERR_ALLOCATED)
            break;

        Sleep (busyPauseMs);
    }

    return {};
}

WinMMRawMidiSink::WinMMRawMidiSink (std::unique_ptr<WinMMOutput> o) : output (std::move (o)) {}

WinMMRawMidiSink::~WinMMRawMidiSink()
{
    // Each send took its header back, by a reset of its own when the driver held a message past
    // its bound: nothing is left pending that a reset here could return.
    output->close();
}

bool WinMMRawMidiSink::send (const std::uint8_t* bytes, std::size_t size)
{
    if (size == 0)
        return true;

    // The driver reads the header and the bytes until the header is done: both live on the
    // heap, so that a driver that never lets go of them cannot leave them dangling.
    struct Packet
    {
        MIDIHDR header {};
        std::vector<char> bytes;
    };

    auto packet = std::make_unique<Packet>();
    packet->bytes.assign (bytes, bytes + size);
    packet->header.lpData = packet->bytes.data();
    packet->header.dwBufferLength = packet->header.dwBytesRecorded = (DWORD) size;

    auto& out = *output;

    if (out.prepareHeader (packet->header) != MMSYSERR_NOERROR)
        return false;

    const bool queued = out.longMsg (packet->header) == MMSYSERR_NOERROR;
    const bool sent = queued && waitUntilDone (packet->header, size);

    // The only reset: a driver that did not finish the message in time gives the buffer back
    // when reset, and the header could not be unprepared otherwise.
    if (queued && ! sent)
        out.reset();

    if (! unprepare (out, packet->header))
    {
        packet.release();   // still held by the driver: leaked rather than freed under it
        return false;
    }

    return sent;
}

#endif
