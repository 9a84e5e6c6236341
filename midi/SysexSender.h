#pragma once

#include "midi/MidiPorts.h"
#include "midi/TransferPacing.h"
#include <atomic>

/** Streams one firmware file, exactly as stored, to one output in packets, pausing after each
    packet for a time that grows with its length (TransferPacing). Reports nothing but its three
    shared values.

    A packet that the output does not take within its time bound ends the transfer: the rest of
    the file is not sent, since an image with a hole in it must never reach the instrument. */
class SysexSender : public juce::Thread
{
public:
    // The packet and pause bounds, in one place for the definitions reader and the sender.
    static constexpr int minPacketSize = 32;        // smaller packets would only add pauses
    static constexpr int maxPacketSize = 256;       // the instrument's receive buffer
    static constexpr float defaultWaitTime = 0.5f;  // ms, for a missing or non-positive waitTime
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

    MidiOutputPort* _midiOutput;
    juce::MemoryBlock* _data;
    float _waitTime;
    std::atomic<bool> _finished { false };
    int _packetSize;
    std::atomic<int> _bytesSent { 0 };            // whole packets the output took
    std::atomic<bool> _packetRefused { false };   // set before _finished: a packet was not taken

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SysexSender)
};
