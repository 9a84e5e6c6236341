#include "updater/PackageEntryReader.h"

bool PackageEntryReader::readEntry (juce::ZipFile& zip, int index, juce::int64 maxBytes, juce::MemoryBlock& content)
{
    content.reset();

    const auto* entry = zip.getEntry (index);

    if (entry == nullptr || entry->uncompressedSize > maxBytes)
        return false;

    std::unique_ptr<juce::InputStream> input (zip.createStreamForEntry (index));

    if (input == nullptr)
        return false;

    // The directory's size is only a hint for the first allocation: it may lie either way.
    juce::MemoryOutputStream output (content, false);
    output.preallocate ((size_t) juce::jmax ((juce::int64) 0, entry->uncompressedSize));

    constexpr int chunkSize = 64 * 1024;
    juce::HeapBlock<char> chunk (chunkSize);
    juce::int64 total = 0;

    for (;;)
    {
        // Ask for one byte beyond the bound at most, which is enough to tell that it is exceeded.
        const auto wanted = (int) juce::jmin ((juce::int64) chunkSize, maxBytes + 1 - total);
        const auto got = input->read (chunk, wanted);

        if (got <= 0)
            break;

        total += got;

        if (total > maxBytes)
        {
            output.reset();
            content.reset();
            return false;
        }

        output.write (chunk, (size_t) got);
    }

    output.flush();
    return true;
}

std::unique_ptr<juce::InputStream> PackageEntryReader::openPackage (juce::ZipFile& archive, int index)
{
    juce::MemoryBlock content;

    if (! readEntry (archive, index, maxPackageBytes, content))
        return nullptr;

    return std::make_unique<juce::MemoryInputStream> (std::move (content));
}
