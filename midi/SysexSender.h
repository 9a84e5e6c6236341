#pragma once

#include "midi/MidiPorts.h"
#include <atomic>

/** Streams one firmware file, exactly as stored, to one output in packets, pausing after each
    packet for a time that grows with its length. Reports nothing but its two counters. */
class SysexSender : public juce::Thread
{
public:
    /** Stores the values and starts the thread before it returns. output and data are not owned
        and must stay valid until the thread has ended. */
    SysexSender (MidiOutputPort* output, juce::MemoryBlock* data, float waitTime, int packetSize);

    /** Stops the thread (5000 ms). */
    ~SysexSender() override;

    void run() override;

    /** The pause after a packet of packetBytes, in whole milliseconds. */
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
