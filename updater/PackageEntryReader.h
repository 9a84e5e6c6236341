#pragma once

#include <juce_core/juce_core.h>
#include <memory>

/** Reads whole ZIP entries into memory, never more than a given number of bytes.

    Packages are hashed and opened at start-up from untrusted files. A deflated entry's directory
    record can claim any size, so the claim is checked before reading and the bound is enforced
    again while inflating: a ZIP bomb costs at most the bound plus one buffer.

    A package inside the archive appended to the executable is inflated into memory whenever it is
    read as a package (at the check, and again for a transfer), and read from there. Reading a package as a ZIP archive seeks backwards many times (end record, central
    directory, each local header); through an inflating stream each such seek would inflate again
    from the start, which makes start-up cost grow with bytes times entries.
*/
class PackageEntryReader final
{
public:
    /** The largest SysEx entry of a package, uncompressed; a larger one makes the package invalid. */
    static constexpr juce::int64 maxSysExBytes = 16 * 1024 * 1024;

    /** The largest digest list; real ones hold one short line per SysEx entry. */
    static constexpr juce::int64 maxDigestListBytes = 16 * 1024 * 1024;

    /** The largest package inside the appended archive, uncompressed: room for a few SysEx entries
        of the largest size with their digest list. A larger package is ignored. The same bound holds
        for a package file and for all that is inflated from one package's entries together. */
    static constexpr juce::int64 maxPackageBytes = 64 * 1024 * 1024;

    /** The most entries a package may have: far more than the few SysEx entries and the digest
        list of a real one, and the most that an archive without the 64-bit extension can hold. */
    static constexpr int maxPackageEntries = 65535;

    /** Replaces content with the uncompressed bytes of the entry at index. False, with content
        cleared, when the entry does not exist or cannot be opened, or when it holds more than
        maxBytes by its directory record or in fact. */
    static bool readEntry (juce::ZipFile& zip, int index, juce::int64 maxBytes, juce::MemoryBlock& content);

    /** A stream over the package at index of archive that seeks anywhere at no cost; it owns its
        bytes and does not read through the archive afterwards. Null when readEntry fails with
        maxPackageBytes. */
    static std::unique_ptr<juce::InputStream> openPackage (juce::ZipFile& archive, int index);

private:
    PackageEntryReader() = delete;
};
