// make-syx: writes a synthetic firmware file for tests and the demo.
//
// The file is a run of SysEx messages F0 7D <data> F7 (7D: the non-commercial maker id), each
// --message-size bytes, the last one carrying the rest; the data bytes are 7-bit values of a
// generator seeded with --seed, so the same arguments always give the same bytes. Such files
// are meant for the emulator and the virtual ports only, never for an instrument.
#include <juce_core/juce_core.h>
#include <iostream>

namespace
{
    int usage (const char* problem)
    {
        if (problem != nullptr)
            std::cerr << "make-syx: " << problem << "\n";

        std::cerr << "usage: make-syx --size BYTES --out FILE [--seed N] [--message-size BYTES]\n"
                     "  --size          total size in bytes, 3 or more\n"
                     "  --out           the file to write (replaced when it exists)\n"
                     "  --seed          seed of the data bytes (default 1)\n"
                     "  --message-size  bytes per SysEx message including F0 and F7, 6 or more (default 256)\n";
        return 2;
    }

    juce::MemoryBlock synthesise (juce::int64 size, juce::uint32 seed, juce::int64 messageSize)
    {
        juce::MemoryBlock block ((size_t) size);
        auto* bytes = static_cast<juce::uint8*> (block.getData());
        auto state = seed * 2654435761u ^ 0x9e3779b9u;

        juce::int64 start = 0;

        while (start < size)
        {
            const auto remaining = size - start;
            auto length = juce::jmin (messageSize, remaining);

            // Never leave a tail too short to be a message of its own (F0 7D F7).
            if (remaining - length > 0 && remaining - length < 3)
                length = remaining - 3;

            bytes[start] = 0xf0;
            bytes[start + 1] = 0x7d;

            for (auto i = start + 2; i < start + length - 1; ++i)
            {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                bytes[i] = (juce::uint8) (state & 0x7f);
            }

            bytes[start + length - 1] = 0xf7;
            start += length;
        }

        return block;
    }
}

int main (int argc, char** argv)
{
    juce::int64 size = -1, messageSize = 256;
    juce::uint32 seed = 1;
    juce::File out;

    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg (argv[i]);
        const bool hasValue = i + 1 < argc;

        if (arg == "--size" && hasValue)               size = juce::String (argv[++i]).getLargeIntValue();
        else if (arg == "--message-size" && hasValue)  messageSize = juce::String (argv[++i]).getLargeIntValue();
        else if (arg == "--seed" && hasValue)          seed = (juce::uint32) juce::String (argv[++i]).getLargeIntValue();
        else if (arg == "--out" && hasValue)           out = juce::File::getCurrentWorkingDirectory().getChildFile (argv[++i]);
        else if (arg == "--help" || arg == "-h")       return usage (nullptr), 0;
        else                                           return usage (("unknown or incomplete argument " + arg).toRawUTF8());
    }

    if (size < 3)
        return usage ("--size must be 3 or more");

    if (messageSize < 6)
        return usage ("--message-size must be 6 or more");

    if (out == juce::File())
        return usage ("--out is required");

    const auto block = synthesise (size, seed, messageSize);
    out.getParentDirectory().createDirectory();

    if (! out.replaceWithData (block.getData(), block.getSize()))
    {
        std::cerr << "make-syx: cannot write " << out.getFullPathName() << "\n";
        return 1;
    }

    return 0;
}
