#pragma once

#include "midi/MidiPorts.h"
#include <atomic>

/** Streams one firmware file, exactly as stored, to one output in packets, pausing after each
    packet for a time that grows with its length. Reports nothing but its two counters. */
class SysexSender : public juce::Thread
{
public:
    // The packet and pause bounds, in one place for the definitions reader and the sender.
    static constexpr int minPacketSize = 32;        // smaller packets would only add pauses
    static constexpr int maxPacketSize = 256;       // the instrument's receive buffer
    static constexpr float defaultWaitTime = 0.5f;  // ms, for a missing or non-positive waitTime
    // The longest pause after one packet (ms): far beyond any real pacing, and small enough that
    // a huge waitTime can never overflow the pause into a negative number (no pause at all).
    static constexpr int maxPauseMs = 60 * 60 * 1000;
    // How long the destructor waits for the thread, which ends within one slice of a stop.
    static constexpr int stopLimitMs = 5000;

    /** packetSize for a definitions value: anything outside the bounds gives full packets. */
    static int packetSizeFromDefinitions (int packetSize);

    /** waitTime for a definitions value: not positive gives the default. */
    static float waitTimeFromDefinitions (float waitTime);

    /** Stores the values and starts the thread before it returns. output and data are not owned
        and must stay valid until the thread has ended. */
    SysexSender (MidiOutputPort* output, juce::MemoryBlock* data, float waitTime, int packetSize);

    /** Stops the thread (stopLimitMs). */
    ~SysexSender() override;

    void run() override;

    /** The pause after a packet of packetBytes, in whole milliseconds, from 0 to maxPauseMs. */
    static int pauseAfterPacket (int packetBytes, float waitTime);

    MidiOutputPort* _midiOutput;
    juce::MemoryBlock* _data;
    float _waitTime;
    std::atomic<bool> _finished { false };
    int _packetSize;
    std::atomic<int> _bytesSent { 0 };

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SysexSender)
};
