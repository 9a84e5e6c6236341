// The package check: a firmware package's digest list, its version and the digest of every SysEx
// entry, each read within the package's bounds.
#include "updater/FirmwareUpdater.h"
#include "updater/PackageEntryReader.h"
#include "midi/Flavour.h"

#include <juce_cryptography/juce_cryptography.h>

#include <cstring>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace
{
    /** The version integer carried by the name of a digest-list entry, or -1 when the name holds
        none. The name may be a path inside the package; only the platform's own separator cuts it,
        so the windows flavour keeps a "/" folder part in front. */
    int versionFromDigestListName (const juce::String& entryName)
    {
        const juce::String separator (Flavour::pathSeparator);

        auto name = entryName.fromLastOccurrenceOf (separator, false, false);

        const auto dot = name.lastIndexOfChar ('.');

        if (dot > 0)
            name = name.substring (0, dot);

        // "tessaril-fw-2.2.1" and "tessaril-fw.2.2.1" both come down to "2.2.1".
        const auto versionText = name.fromLastOccurrenceOf ("-", false, false).replace ("fw.", "");

        // Nothing cut off means no marker in front of a version: no version at all.
        if (versionText.length() == name.length())
            return -1;

        return MIDIPortsSelector::stringVersionToInt (versionText);
    }

    bool isWellFormedUtf8 (const juce::String& text)
    {
        const auto* bytes = text.toRawUTF8();
        return juce::CharPointer_UTF8::isValidString (bytes, (int) std::strlen (bytes));
    }

    /** The exact bytes that JUCE keeps for a text: entry names are told apart by these, since
        JUCE's own comparison may stop early inside a name that is not well-formed UTF-8. */
    std::string exactBytes (const juce::String& text)
    {
        return std::string (text.toRawUTF8());
    }

    /** Where each name first occurs in a digest list, found in one pass over the list.

        Every SysEx name ends in ".syx", so each occurrence ends where the list has ".syx"; at
        each such place only windows of the names' own lengths are looked up. A list of one
        short line per entry costs a few look-ups per line. The work is counted and bounded, so
        that a hostile list of many name lengths cannot take long: the package is then rejected. */
    class FirstOccurrences final
    {
    public:
        FirstOccurrences (std::string_view list, const std::vector<std::string>& names)
        {
            for (const auto& name : names)
            {
                positions.emplace (name, std::string_view::npos);
                lengths.insert (name.size());
            }

            findAll (list);
        }

        /** The byte offset of name's first occurrence, or npos. */
        size_t at (const std::string& name) const
        {
            const auto found = positions.find (name);
            return found != positions.end() ? found->second : std::string_view::npos;
        }

        bool withinWorkBound() const  { return work <= maxWorkBytes; }

    private:
        // Far beyond the look-ups of a real list (one per name length per line) yet a fraction
        // of a second of hashing.
        static constexpr size_t maxWorkBytes = 256 * 1024 * 1024;

        void findAll (std::string_view list)
        {
            const std::string_view suffix (".syx");

            for (auto end = list.find (suffix); end != std::string_view::npos; end = list.find (suffix, end + 1))
            {
                const auto stop = end + suffix.size();

                for (const auto length : lengths)
                {
                    if (length > stop)
                        break;

                    work += length;
                    if (work > maxWorkBytes)
                        return;

                    const auto found = positions.find (std::string (list.substr (stop - length, length)));
                    if (found != positions.end() && found->second == std::string_view::npos)
                        found->second = stop - length;
                }
            }
        }

        std::unordered_map<std::string, size_t> positions;
        std::set<size_t> lengths;
        size_t work = 0;
    };

    /** True when the digest list holds digest for the name at position, in sha256sum layout:
        64 hex digits, two separator characters that are not examined, then the name. */
    bool digestPrecedes (std::string_view list, size_t position, const juce::String& digest)
    {
        constexpr size_t digestLength = 64;
        constexpr int separatorCharacters = 2;

        if (position == std::string_view::npos)
            return false;

        // Back over the two separator characters, which may be multi-byte ones.
        auto start = position;
        for (int i = 0; i < separatorCharacters; ++i)
        {
            if (start == 0)
                return false;

            do { --start; } while (start > 0 && ((unsigned char) list[start] & 0xc0) == 0x80);
        }

        if (start < digestLength)
            return false;

        const auto listed = list.substr (start - digestLength, digestLength);
        const auto* expected = digest.toRawUTF8();

        if (std::strlen (expected) != digestLength)
            return false;

        for (size_t i = 0; i < digestLength; ++i)
            if (juce::CharacterFunctions::toLowerCase ((juce::juce_wchar) (unsigned char) listed[i])
                 != juce::CharacterFunctions::toLowerCase ((juce::juce_wchar) (unsigned char) expected[i]))
                return false;

        return true;
    }

    /** What the check takes from a package: every SysEx entry's exact name and digest, in entry
        order, and the digest list that counts (the last) with the version of its name. */
    struct PackageContents
    {
        std::vector<std::string> sysExNames;
        std::vector<juce::String> sysExDigests;
        juce::String digestList;
        juce::String digestListName;
        bool hasDigestList = false;
    };

    bool hasEntriesToCheck (const juce::ZipFile& package, juce::String& rejection)
    {
        if (package.getNumEntries() == 0)
            rejection = "not a ZIP archive, or an empty one";
        else if (package.getNumEntries() > PackageEntryReader::maxPackageEntries)
            rejection = "more than " + juce::String (PackageEntryReader::maxPackageEntries) + " entries";
        else
            return true;

        return false;
    }

    /** Hashes the SysEx entries and reads the digest list, within the package's bounds. */
    bool readContents (juce::ZipFile& package, PackageContents& contents, juce::String& rejection)
    {
        // Entries may share their compressed bytes: what is inflated is counted over the whole package.
        auto inflatedBudget = PackageEntryReader::maxPackageBytes;

        for (int i = 0; i < package.getNumEntries(); ++i)
        {
            const auto name = package.getEntry (i)->filename;
            juce::MemoryBlock content;

            // JUCE keeps an entry's name bytes as they are, and string operations on a name that is
            // not well-formed UTF-8 step outside it. Such a name is neither a SysEx entry's nor a
            // digest list's, and the transfer never finds it: it is passed over like any other entry.
            if (! isWellFormedUtf8 (name))
                continue;

            const bool isSysEx = name.endsWith (".syx");

            if (! isSysEx && ! name.endsWith (".sha"))
                continue;

            const auto bound = juce::jmin (isSysEx ? PackageEntryReader::maxSysExBytes : PackageEntryReader::maxDigestListBytes,
                                           inflatedBudget);

            if (! PackageEntryReader::readEntry (package, i, bound, content))
            {
                rejection = "'" + name + "' cannot be read within " + juce::String (bound) + " bytes";
                return false;
            }

            inflatedBudget -= (juce::int64) content.getSize();

            if (isSysEx)
            {
                contents.sysExNames.push_back (exactBytes (name));
                contents.sysExDigests.push_back (juce::SHA256 (content).toHexString());
            }
            else
            {
                // The last digest list counts, with the version of its own name.
                contents.digestList = juce::String::createStringFromData (content.getData(), (int) content.getSize());
                contents.digestListName = name;
                contents.hasDigestList = true;
            }
        }

        return true;
    }

    /** The version integer of the digest list's name, or -1. */
    int versionOf (const PackageContents& contents, juce::String& rejection)
    {
        if (! contents.hasDigestList)
        {
            rejection = "no digest list (no entry whose name ends in \".sha\")";
            return -1;
        }

        const auto version = versionFromDigestListName (contents.digestListName);

        if (version < 0)
            rejection = "no version in the digest list's name '" + contents.digestListName + "'";

        return version;
    }

    /** True when the digest list gives every SysEx entry its digest; only the first occurrence
        of a name in the list counts. */
    bool everySysExEntryIsListed (const PackageContents& contents, juce::String& rejection)
    {
        const auto* listBytes = contents.digestList.toRawUTF8();
        const std::string_view list (listBytes, std::strlen (listBytes));
        const FirstOccurrences occurrences (list, contents.sysExNames);

        if (! occurrences.withinWorkBound())
        {
            rejection = "its digest list takes too long to search";
            return false;
        }

        for (size_t i = 0; i < contents.sysExNames.size(); ++i)
        {
            const auto& name = contents.sysExNames[i];
            const auto position = occurrences.at (name);

            if (position == std::string_view::npos)
                rejection = "'" + juce::String::fromUTF8 (name.data(), (int) name.size()) + "' is not in the digest list";
            else if (! digestPrecedes (list, position, contents.sysExDigests[i]))
                rejection = "digest mismatch for '" + juce::String::fromUTF8 (name.data(), (int) name.size()) + "'";
            else
                continue;

            return false;
        }

        return true;
    }
}

int FirmwareUpdater::checkFirmwareFile (juce::InputStream& stream)
{
    CheckedPackage::Digests digests;
    juce::String rejection;
    return checkFirmwareFile (stream, digests, rejection);
}

int FirmwareUpdater::checkFirmwareFile (juce::InputStream& stream, CheckedPackage::Digests& digests, juce::String& rejection)
{
    digests.clear();
    rejection.clear();

    juce::ZipFile package (stream);
    PackageContents contents;

    if (! hasEntriesToCheck (package, rejection) || ! readContents (package, contents, rejection))
        return -1;

    const auto version = versionOf (contents, rejection);

    if (version < 0 || ! everySysExEntryIsListed (contents, rejection))
        return -1;

    for (size_t i = 0; i < contents.sysExNames.size(); ++i)
        digests.emplace (contents.sysExNames[i], contents.sysExDigests[i]);

    return version;
}
