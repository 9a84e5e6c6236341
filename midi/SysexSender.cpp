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

void SysexSender::run()
{
    const auto size = (int) _data->getSize();
    const int packetSize = _packetSize;
    _finished = false;
    _bytesSent = 0;
    _packetRefused = false;

    int remaining = size;
    int offset = 0;
    const auto* bytes = static_cast<const juce::uint8*> (_data->getData());

    while (remaining > 0)
    {
        const int chunk = TransferPacing::packetLength (remaining, packetSize);

        if (! _midiOutput->sendMessageNow (juce::MidiMessage (bytes + offset, chunk)))
        {
            // Going on would leave a hole in the image. A write given up for a stop request is
            // no refusal: the transfer was ended from outside.
            if (! threadShouldExit())
                _packetRefused = true;
            break;
        }

        // A stop ends the pause early; the packet still counts as sent.
        StoppableWait::sleep (TransferPacing::pauseAfterPacket (chunk, _waitTime));

        _bytesSent += chunk;

        if (threadShouldExit())
            break;

        remaining -= chunk;
        offset += packetSize;
    }

    _finished = true;
}
