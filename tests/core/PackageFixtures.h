#pragma once

// Firmware packages made in memory for the package tests: ZIP archives built with JUCE's own
// writer, digest lists in sha256sum layout, and helpers that append an archive to an
// executable-like file or make a directory record lie about an entry's size.

#include <juce_core/juce_core.h>
#include <juce_cryptography/juce_cryptography.h>
#include <vector>

namespace PackageFixtures
{
    struct Entry
    {
        juce::String name;
        juce::MemoryBlock content;
        int compressionLevel = 0;   // 0 stores, 1 to 9 deflate
    };

    inline juce::MemoryBlock text (const juce::String& s)
    {
        return { s.toRawUTF8(), s.getNumBytesAsUTF8() };
    }

    /** Synthetic firmware: SysEx messages F0 7D ... F7 of up to 256 bytes, size bytes in all. */
    inline juce::MemoryBlock sysEx (size_t size, int seed = 1)
    {
        juce::MemoryBlock block (size);
        auto* bytes = static_cast<juce::uint8*> (block.getData());
        juce::uint32 state = (juce::uint32) seed * 2654435761u + 1u;

        for (size_t i = 0; i < size; ++i)
        {
            state = state * 1664525u + 1013904223u;
            bytes[i] = (juce::uint8) ((state >> 24) & 0x7f);
        }

        for (size_t start = 0; start < size; start += 256)
        {
            bytes[start] = 0xf0;
            bytes[juce::jmin (size, start + 256) - 1] = 0xf7;
        }

        return block;
    }

    /** A block of size bytes that deflates to almost nothing (for the size-bound tests). */
    inline juce::MemoryBlock compressibleSysEx (size_t size)
    {
        juce::MemoryBlock block (size, true);
        auto* bytes = static_cast<juce::uint8*> (block.getData());
        bytes[0] = 0xf0;
        bytes[size - 1] = 0xf7;
        return block;
    }

    inline juce::String sha256 (const juce::MemoryBlock& content)
    {
        return juce::SHA256 (content).toHexString();
    }

    /** One digest-list line as sha256sum writes it: "<digest>  name" or, binary, "<digest> *name". */
    inline juce::String digestLine (const juce::MemoryBlock& content, const juce::String& name,
                                    const juce::String& separator = "  ")
    {
        return sha256 (content) + separator + name + "\n";
    }

    inline juce::MemoryBlock zip (const std::vector<Entry>& entries)
    {
        juce::ZipFile::Builder builder;

        for (const auto& entry : entries)
            builder.addEntry (entry.content.isEmpty() ? new juce::MemoryInputStream ("", 0, false)
                                                      : new juce::MemoryInputStream (entry.content, true),
                              entry.compressionLevel,
                              entry.name, juce::Time (2020, 0, 1, 12, 0));

        juce::MemoryOutputStream output;
        builder.writeToStream (output, nullptr);
        return output.getMemoryBlock();
    }

    /** A valid package of one SysEx entry "<prefix><version>.syx" and its digest list. */
    inline juce::MemoryBlock package (const juce::String& version, int seed = 1, size_t size = 2000,
                                      const juce::String& prefix = "tessaril-fw-")
    {
        const auto firmware = sysEx (size, seed);
        const auto sysExName = prefix + version + ".syx";
        return zip ({ { sysExName, firmware, 6 },
                      { prefix + version + ".sha", text (digestLine (firmware, sysExName, " *")) } });
    }

    inline juce::File write (const juce::File& file, const juce::MemoryBlock& content)
    {
        file.getParentDirectory().createDirectory();
        file.replaceWithData (content.getData(), content.getSize());
        return file;
    }

    //==============================================================================================
    // Walking a ZIP archive's central directory (the archive ends the block, no comment).

    inline juce::uint32 readLE32 (const juce::MemoryBlock& b, size_t at)
    {
        const auto* p = static_cast<const juce::uint8*> (b.getData()) + at;
        return (juce::uint32) p[0] | ((juce::uint32) p[1] << 8) | ((juce::uint32) p[2] << 16) | ((juce::uint32) p[3] << 24);
    }

    inline juce::uint16 readLE16 (const juce::MemoryBlock& b, size_t at)
    {
        const auto* p = static_cast<const juce::uint8*> (b.getData()) + at;
        return (juce::uint16) (p[0] | (p[1] << 8));
    }

    inline void writeLE32 (juce::MemoryBlock& b, size_t at, juce::uint32 value)
    {
        auto* p = static_cast<juce::uint8*> (b.getData()) + at;
        for (int i = 0; i < 4; ++i)
            p[i] = (juce::uint8) (value >> (8 * i));
    }

    /** Positions of the central-directory records of the archive at the end of block, whose
        offsets count from base. */
    inline std::vector<size_t> centralDirectoryRecords (const juce::MemoryBlock& block, size_t base = 0)
    {
        const auto end = block.getSize() - 22;
        const auto count = readLE16 (block, end + 10);
        auto at = base + readLE32 (block, end + 16);
        std::vector<size_t> records;

        for (int i = 0; i < count; ++i)
        {
            records.push_back (at);
            at += 46u + readLE16 (block, at + 28) + readLE16 (block, at + 30) + readLE16 (block, at + 32);
        }

        return records;
    }

    /** Makes the directory record of entry index claim size bytes uncompressed. */
    inline void claimUncompressedSize (juce::MemoryBlock& zipBlock, int index, juce::uint32 size)
    {
        writeLE32 (zipBlock, centralDirectoryRecords (zipBlock)[(size_t) index] + 24, size);
    }

    /** prefix followed by archive, its offsets moved to count from the start of the whole file,
        as the packaging step leaves an executable. */
    inline juce::MemoryBlock appendArchive (const juce::MemoryBlock& prefix, const juce::MemoryBlock& archive)
    {
        juce::MemoryBlock result (prefix);
        result.append (archive.getData(), archive.getSize());

        const auto shift = (juce::uint32) prefix.getSize();

        for (auto record : centralDirectoryRecords (result, prefix.getSize()))
            writeLE32 (result, record + 42, readLE32 (result, record + 42) + shift);

        const auto end = result.getSize() - 22;
        writeLE32 (result, end + 16, readLE32 (result, end + 16) + shift);
        return result;
    }

    /** Bytes that stand in for a program: no ZIP structure anywhere. */
    inline juce::MemoryBlock executableBytes (size_t size = 100000)
    {
        juce::MemoryBlock block (size);
        juce::Random random (42);
        random.fillBitsRandomly (block.getData(), block.getSize());

        // Take out every "PK" so that no ZIP signature can appear by chance.
        auto* bytes = static_cast<juce::uint8*> (block.getData());
        for (size_t i = 0; i < size; ++i)
            if (bytes[i] == 'P')
                bytes[i] = 'Q';

        return block;
    }
}
