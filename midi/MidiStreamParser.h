#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <functional>
#include <vector>

/** Cuts a raw MIDI byte stream into complete messages.

    A SysEx message runs from F0 to F7 and comes out whole; channel and system common messages
    come out at their MIDI 1.0 lengths (running status included); real-time bytes come out at once,
    also in the middle of another message. Bytes that form no valid message are dropped.
*/
class MidiStreamParser final
{
public:
    using Handler = std::function<void (const juce::MidiMessage&)>;

    /** The longest SysEx message kept (F0 and F7 included); a longer one is dropped whole. */
    static constexpr size_t maxSysExBytes = 1 << 20;

    /** longestSysEx other than maxSysExBytes is for the fuzz target, which reaches the bound
        with short inputs. */
    explicit MidiStreamParser (Handler handlerToUse, size_t longestSysEx = maxSysExBytes);

    /** Feeds the next bytes of the stream; complete messages go to the handler at once. */
    void feed (const juce::uint8* bytes, size_t count);

private:
    void feedByte (juce::uint8 byte);
    void startMessage (juce::uint8 status, int dataBytes);
    void emit (const juce::uint8* bytes, size_t count);

    Handler handler;
    const size_t sysExLimit;
    bool inSysEx = false;
    bool sysExTooLong = false;
    std::vector<juce::uint8> sysEx;

    juce::uint8 message[3] {};
    int messageLength = 0;     // bytes collected in message, 0 while none is open
    int expectedLength = 0;    // the open message's full length
    juce::uint8 runningStatus = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MidiStreamParser)
};
