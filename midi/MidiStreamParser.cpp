#include "midi/MidiStreamParser.h"

namespace
{
    // Data bytes that follow a status byte below F8, or -1 for an undefined status.
    int dataBytesAfter (juce::uint8 status)
    {
        switch (status & 0xF0)
        {
            case 0x80: case 0x90: case 0xA0: case 0xB0: case 0xE0: return 2;
            case 0xC0: case 0xD0: return 1;
            default: break;
        }

        switch (status)
        {
            case 0xF1: case 0xF3: return 1;
            case 0xF2: return 2;
            case 0xF6: return 0;
            default: return -1;
        }
    }
}

MidiStreamParser::MidiStreamParser (Handler handlerToUse, size_t longestSysEx)
    : handler (std::move (handlerToUse)), sysExLimit (longestSysEx)
{
}

void MidiStreamParser::feed (const juce::uint8* bytes, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        feedByte (bytes[i]);
}

void MidiStreamParser::feedByte (juce::uint8 byte)
{
    if (byte >= 0xF8)
    {
        // Real-time: a message of its own that may sit inside any other one.
        if (byte != 0xF9 && byte != 0xFD)
            emit (&byte, 1);
        return;
    }

    if (byte == 0xF7)
    {
        if (inSysEx && ! sysExTooLong)
        {
            sysEx.push_back (byte);
            emit (sysEx.data(), sysEx.size());
        }
        inSysEx = false;
        sysEx.clear();
        return;
    }

    if (byte >= 0x80)
    {
        // Any other status byte ends an unfinished message, which is dropped.
        inSysEx = false;
        sysEx.clear();
        messageLength = 0;

        if (byte == 0xF0)
        {
            runningStatus = 0;
            inSysEx = true;
            sysExTooLong = false;
            sysEx.push_back (byte);
            return;
        }

        const int dataBytes = dataBytesAfter (byte);
        runningStatus = byte < 0xF0 ? byte : 0;   // system common messages cancel running status

        if (dataBytes >= 0)
            startMessage (byte, dataBytes);
        return;
    }

    // A data byte.
    if (inSysEx)
    {
        if (sysEx.size() + 1 >= sysExLimit)
            sysExTooLong = true;
        else
            sysEx.push_back (byte);
        return;
    }

    if (messageLength == 0)
    {
        if (runningStatus == 0)
            return;   // no message to belong to

        startMessage (runningStatus, dataBytesAfter (runningStatus));
    }

    message[messageLength++] = byte;

    if (messageLength == expectedLength)
    {
        emit (message, (size_t) messageLength);
        messageLength = 0;
    }
}

void MidiStreamParser::startMessage (juce::uint8 status, int dataBytes)
{
    message[0] = status;
    messageLength = 1;
    expectedLength = 1 + dataBytes;

    if (dataBytes == 0)
    {
        emit (message, 1);
        messageLength = 0;
    }
}

void MidiStreamParser::emit (const juce::uint8* bytes, size_t count)
{
    if (handler != nullptr)
        handler (juce::MidiMessage (bytes, (int) count));
}
