// The Windows multimedia output sends the instrument exactly the packets it is given, each as one
// long message, and nothing else: closing it does not reset the device (a reset sends note-off
// and sustain-off on all 16 channels, to the instrument and to every synthesizer behind it).
#include "midi/WinMMOutput.h"
#include "midi/WinMMRawMidiSink.h"
#include "midi/DeviceMessages.h"
#include "midi/MidiPortBackends.h"
#include "midi/SysexSender.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace
{
    using Bytes = std::vector<std::uint8_t>;

    /** What the sinks asked of their outputs, one entry per call ("long" with its bytes). */
    struct Calls
    {
        std::mutex lock;
        std::vector<std::string> names;
        std::vector<Bytes> longMessages;

        void add (const std::string& name)
        {
            const std::lock_guard<std::mutex> l (lock);
            names.push_back (name);
        }

    };

    /** A driver that plays every long message at once, or (stuck) keeps it until a reset. */
    class RecordingOutput final : public WinMMOutput
    {
    public:
        RecordingOutput (Calls& c, bool stuckToUse = false) : calls (c), stuck (stuckToUse) {}

        MMRESULT prepareHeader (MIDIHDR& header) override
        {
            calls.add ("prepare");
            header.dwFlags |= MHDR_PREPARED;
            return MMSYSERR_NOERROR;
        }

        MMRESULT longMsg (MIDIHDR& header) override
        {
            {
                const std::lock_guard<std::mutex> l (calls.lock);
                calls.names.push_back ("long");
                calls.longMessages.emplace_back (header.lpData, header.lpData + header.dwBufferLength);
            }

            pending = &header;
            if (! stuck)
                finish();
            return MMSYSERR_NOERROR;
        }

        MMRESULT unprepareHeader (MIDIHDR& header) override
        {
            calls.add ("unprepare");
            if ((header.dwFlags & MHDR_DONE) == 0 && pending == &header)
                return MIDIERR_STILLPLAYING;
            header.dwFlags &= ~(DWORD) MHDR_PREPARED;
            return MMSYSERR_NOERROR;
        }

        MMRESULT reset() override
        {
            calls.add ("reset");
            finish();   // the driver gives every pending buffer back
            return MMSYSERR_NOERROR;
        }

        MMRESULT close() override
        {
            calls.add ("close");
            return MMSYSERR_NOERROR;
        }

    private:
        void finish()
        {
            if (pending != nullptr)
                pending->dwFlags |= MHDR_DONE;
            pending = nullptr;
        }

        Calls& calls;
        bool stuck;
        MIDIHDR* pending = nullptr;
    };

    std::unique_ptr<MidiOutputPort> recordedPort (Calls& calls)
    {
        return JuceMidiPorts::makeOutputPort (
            "Tessaril", std::make_unique<WinMMRawMidiSink> (std::make_unique<RecordingOutput> (calls)));
    }
}

TEST (WinMMRawMidiSink, AnIdentityRequestAndAWholeTransferSendOnlyTheirLongMessagesAndNeverReset)
{
    Calls calls;
    const auto request = DeviceMessages::identityRequest();

    // An identity request, as every poll sends it on every output while the ports are "Auto".
    recordedPort (calls)->sendMessageNow (request);

    // A whole firmware transfer: 2000 bytes of SysEx in packets of 256, the seventh taking the
    // rest (464 bytes).
    Bytes firmware;
    for (int m = 0; m < 20; ++m)
    {
        firmware.push_back (0xF0);
        for (int i = 0; i < 98; ++i)
            firmware.push_back ((std::uint8_t) ((m * 13 + i) % 128));
        firmware.push_back (0xF7);
    }

    {
        auto port = recordedPort (calls);
        juce::MemoryBlock data (firmware.data(), firmware.size());
        SysexSender sender (port.get(), &data, 0.0f, 256);

        const auto end = juce::Time::getMillisecondCounter() + 30000;
        while (! sender._finished && juce::Time::getMillisecondCounter() < end)
            juce::Thread::sleep (5);
        ASSERT_TRUE (sender._finished);
    }

    // Per message: prepare, one long message, unprepare; per output: one close. No reset, and
    // no other call (no short message) at all.
    std::vector<std::string> expected { "prepare", "long", "unprepare", "close" };
    for (int packet = 0; packet < 7; ++packet)
        expected.insert (expected.end(), { "prepare", "long", "unprepare" });
    expected.push_back ("close");
    EXPECT_EQ (calls.names, expected);

    // Exactly the bytes: the request, then the firmware in order.
    ASSERT_EQ (calls.longMessages.size(), 8u);
    EXPECT_EQ (calls.longMessages.front(), Bytes (request.getRawData(), request.getRawData() + request.getRawDataSize()));
    Bytes joined;
    for (size_t i = 1; i < calls.longMessages.size(); ++i)
        joined.insert (joined.end(), calls.longMessages[i].begin(), calls.longMessages[i].end());
    EXPECT_EQ (joined, firmware);
    EXPECT_EQ (calls.longMessages.back().size(), 2000u - 6 * 256);
}

TEST (WinMMRawMidiSink, OnlyALongMessageStillPendingAfterTheBoundedWaitIsTakenBackByAReset)
{
    Calls calls;
    const Bytes packet { 0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7 };

    {
        WinMMRawMidiSink sink (std::make_unique<RecordingOutput> (calls, true));
        EXPECT_FALSE (sink.send (packet.data(), packet.size()));   // not played within its bound
    }

    // The reset comes between the wait and the unprepare that it makes possible; the close
    // resets nothing more.
    EXPECT_EQ (calls.names, (std::vector<std::string> { "prepare", "long", "reset", "unprepare", "close" }));
}
