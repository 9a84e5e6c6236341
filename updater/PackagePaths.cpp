// The file system's own answers about the paths of the package search, per system.
#include "updater/PackagePaths.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#if JUCE_WINDOWS
 #include <windows.h>
#else
 #include <dirent.h>
#endif

namespace PackagePaths
{

namespace
{
    /** Looks at file through its links: 0, and whether it is a regular file; or the errno. */
    int lookAt (const juce::File& file, bool& isRegular)
    {
       #if JUCE_WINDOWS
        struct _stat64 info;
        if (_wstat64 (file.getFullPathName().toWideCharPointer(), &info) != 0)
            return errno;

        isRegular = (info.st_mode & _S_IFMT) == _S_IFREG;
       #else
        struct stat info;
        if (stat (file.getFullPathName().toRawUTF8(), &info) != 0)
            return errno;

        isRegular = S_ISREG (info.st_mode);
       #endif

        return 0;
    }

    juce::String reasonFor (int error)
    {
        return reasonText (juce::String::fromUTF8 (std::strerror (error)));
    }

   #if JUCE_WINDOWS
    juce::String reasonForWindowsError (DWORD error)
    {
        wchar_t text[256] = {};
        FormatMessageW (FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                        MAKELANGID (LANG_NEUTRAL, SUBLANG_DEFAULT), text, (DWORD) juce::numElementsInArray (text) - 1, nullptr);
        return reasonText (juce::String (text));
    }

    /** The volume and the file index of path, which every name of one file or folder shares. */
    bool identify (const juce::File& path, BY_HANDLE_FILE_INFORMATION& info)
    {
        // Backup semantics: the only way to open a folder; it asks for no right beyond the attributes.
        const auto handle = CreateFileW (path.getFullPathName().toWideCharPointer(), FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);

        if (handle == INVALID_HANDLE_VALUE)
            return false;

        const bool known = GetFileInformationByHandle (handle, &info) != 0;
        CloseHandle (handle);
        return known;
    }
   #endif
}

juce::String reasonText (const juce::String& systemText)
{
    auto text = systemText.trim();

    while (text.endsWithChar ('.'))
        text = text.dropLastCharacters (1);

    if (text.isEmpty())
        return "the system gives no reason";

    return text.substring (0, 1).toLowerCase() + text.substring (1);
}

juce::String whyNotARegularFile (const juce::File& file)
{
    bool isRegular = false;
    const auto error = lookAt (file, isRegular);

    if (error == 0)
        return isRegular ? juce::String() : "not a regular file";

    // The system's word for a link to nothing would be "no such file", as if the link were not
    // there: it is named for what it is.
    if ((error == ENOENT || error == ENOTDIR || error == ELOOP) && file.isSymbolicLink())
    {
        const auto target = file.getNativeLinkedTarget();

        return "broken link" + (target.isNotEmpty() ? " to '" + target + "'" : juce::String())
                 + (error == ELOOP ? " (" + reasonFor (error) + ")" : juce::String());
    }

    return "cannot be read: " + reasonFor (error);
}

juce::String whyNotListable (const juce::File& folder)
{
   #if JUCE_WINDOWS
    WIN32_FIND_DATAW entry;
    const auto pattern = juce::File::addTrailingSeparator (folder.getFullPathName()) + "*";
    const auto handle = FindFirstFileW (pattern.toWideCharPointer(), &entry);

    if (handle != INVALID_HANDLE_VALUE)
    {
        FindClose (handle);
        return {};
    }

    const auto error = GetLastError();

    // A folder without any entry (the empty root of a drive) is listed as such, without fault.
    return error == ERROR_FILE_NOT_FOUND ? juce::String() : reasonForWindowsError (error);
   #else
    if (auto* entries = opendir (folder.getFullPathName().toRawUTF8()))
    {
        closedir (entries);
        return {};
    }

    return reasonFor (errno);
   #endif
}

bool areSame (const juce::File& a, const juce::File& b)
{
   #if JUCE_WINDOWS
    BY_HANDLE_FILE_INFORMATION x {}, y {};

    if (identify (a, x) && identify (b, y))
        return x.dwVolumeSerialNumber == y.dwVolumeSerialNumber
                 && x.nFileIndexHigh == y.nFileIndexHigh && x.nFileIndexLow == y.nFileIndexLow;
   #else
    struct stat x, y;

    if (stat (a.getFullPathName().toRawUTF8(), &x) == 0 && stat (b.getFullPathName().toRawUTF8(), &y) == 0)
        return x.st_dev == y.st_dev && x.st_ino == y.st_ino;
   #endif

    return a == b;
}

}
