#pragma once

#include <juce_core/juce_core.h>

/** How a firmware image is cut into packets and how long the sender pauses after each: the one
    statement of these rules, for the sender and for the benchmarks that time it. */
namespace TransferPacing
{
    /** The pause per byte of a packet (ms): a byte's time on a classic 31,250-baud MIDI cable
        (ten bits, 0.32 ms) with a fifth to spare, so that the instrument has written each packet
        to its flash before the next one arrives. */
    constexpr float msPerByte = 0.384f;

    /** The longest pause after one packet (ms): far beyond any real pacing, and small enough that
        a huge waitTime can never overflow the pause into a negative number (no pause at all). */
    constexpr int maxPauseMs = 60 * 60 * 1000;

    /** The length of the next packet when remaining bytes are left: packetSize, or the whole rest
        when less than two full packets are left, so that no packet is shorter than one size. */
    int packetLength (int remaining, int packetSize);

    /** The pause after a packet of packetBytes, in whole milliseconds, from 0 to maxPauseMs:
        (int) ((int) (packetBytes * msPerByte) + waitTime), summed without overflow. */
    int pauseAfterPacket (int packetBytes, float waitTime);

    /** What sending size bytes takes, packet by packet as the sender cuts them. */
    struct Plan
    {
        int packets = 0;
        juce::int64 pausesMs = 0;             // every pause, the last packet's included
        juce::int64 pausesBeforeLastMs = 0;   // those between the first byte and the last
    };

    Plan plan (int size, int packetSize, float waitTime);
}
