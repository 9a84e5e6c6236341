/*
 * Works out packet lengths and the pause after each packet, and totals them over a whole image.
 */
#include "midi/TransferPacing.h"

namespace TransferPacing
{

int packetLength (int remaining, int packetSize)
{
    // With 600 bytes left and packets of 256, 344 is not below 256, so 256 goes; then 88 is below
    // 256, so all 344 go at once.
    return remaining - packetSize < packetSize ? remaining : packetSize;
}

int pauseAfterPacket (int packetBytes, float waitTime)
{
    const int perBytes = (int) ((float) packetBytes * msPerByte);

    // Summed wide and clamped: a huge waitTime must lengthen the pause, never wrap it around.
    const double pause = (double) perBytes + (double) waitTime;

    // The negated test also turns a NaN sum into no pause.
    if (! (pause > 0.0))
        return 0;

    return (int) juce::jmin (pause, (double) maxPauseMs);
}

Plan plan (int size, int packetSize, float waitTime)
{
    Plan result;

    for (int remaining = size; remaining > 0;)
    {
        const int chunk = packetLength (remaining, packetSize);
        const auto pause = pauseAfterPacket (chunk, waitTime);
        remaining -= chunk;

        ++result.packets;
        result.pausesMs += pause;
        if (remaining > 0)
            result.pausesBeforeLastMs += pause;
    }

    return result;
}

}
