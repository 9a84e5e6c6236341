#include "midi/SysexSender.h"
#include "midi/StoppableWait.h"

SysexSender::SysexSender (MidiOutputPort* output, juce::MemoryBlock* data, float waitTime, int packetSize)
    : juce::Thread ("SysexSender"),
      _midiOutput (output),
      _data (data),
      _waitTime (waitTime),
      _packetSize (packetSize)
{
    _finished = false;
    _bytesSent = 0;
    startThread();
}

SysexSender::~SysexSender()
{
    stopThread (stopLimitMs);
}

int SysexSender::packetSizeFromDefinitions (int packetSize)
{
    return (packetSize < minPacketSize || packetSize > maxPacketSize) ? maxPacketSize : packetSize;
}

float SysexSender::waitTimeFromDefinitions (float waitTime)
{
    // A huge value is kept as read: the pause is clamped where it is computed.
    return waitTime > 0.0f ? waitTime : defaultWaitTime;
}

int SysexSender::pauseAfterPacket (int packetBytes, float waitTime)
{
    // 0.384 ms per byte gives the instrument time to write each packet to its flash.
    const int perBytes = (int) ((float) packetBytes * 0.384f);

    // Summed wide and clamped: a huge waitTime must lengthen the pause, never wrap it around.
    const double pause = (double) perBytes + (double) waitTime;

    if (! (pause > 0.0))
        return 0;

    return (int) juce::jmin (pause, (double) maxPauseMs);
}

void SysexSender::run()
{
    const auto size = (int) _data->getSize();
    const int packetSize = _packetSize;
    _finished = false;
    _bytesSent = 0;

    int remaining = size;
    int offset = 0;
    const auto* bytes = static_cast<const juce::uint8*> (_data->getData());

    while (remaining > 0)
    {
        // The last packet carries the whole rest, so that no packet is shorter than one size.
        const int chunk = remaining - packetSize < packetSize ? remaining : packetSize;

        _midiOutput->sendMessageNow (juce::MidiMessage (bytes + offset, chunk));

        // A stop ends the pause early; the packet still counts as sent.
        StoppableWait::sleep (pauseAfterPacket (chunk, _waitTime));

        _bytesSent += chunk;

        if (threadShouldExit())
            break;

        remaining -= chunk;
        offset += packetSize;
    }

    _finished = true;
}
