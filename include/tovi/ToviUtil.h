#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tovi/ToviExport.h"

// Stateless helpers shared by the library and its host: version comparison, MD5 digests and file
// checks, small file tests and string helpers. Paths are UTF-8. Digest texts are 32 lowercase
// hexadecimal digits and are compared byte for byte.
class TOVI_EXPORT ToviUtil {
public:
    ToviUtil() = default;
    ToviUtil(const ToviUtil&) = default;
    ToviUtil(ToviUtil&&) = default;
    ToviUtil& operator=(const ToviUtil&);
    ToviUtil& operator=(ToviUtil&&) noexcept;
    ~ToviUtil() = default;

    // Whether the dotted version a is greater than b (1.2 equals 1.2.0). Never throws: an empty text
    // or a part that is not a number fitting 32 bits makes the two not comparable, which is false.
    static bool checkAppVersion(const std::string& a, const std::string& b);
    // Whether the app version lies in [minVersion, maxVersion]; an empty bound never fails.
    static bool checkAppVersion(const std::string& appVersion, const std::string& minVersion,
                                const std::string& maxVersion);

    // Whether the file's digest is md5. A path with a "__MACOSX" component, or whose last component
    // is ".DS_Store", passes without being read (archive clutter).
    static bool checkMD5ForFile(const std::string& path, const std::string& md5);
    // The same check without any exemption, for whole downloaded files.
    static bool checkMD5ForFileStrict(const std::string& path, const std::string& md5);
    // Checks folder/relativePath against each digest in key order, stopping at the first failure.
    // Keys may use '/' or '\' as separator; an absolute key or one with a ".." segment fails. The
    // files are hashed on several of the library's threads at once, so files after the first
    // failure may have been read too; the answer and the one line logged are the first failure's.
    static bool checkInnerMD5ForFolder(const std::string& folder, const std::map<std::string, std::string>& md5s);

    // Digest of a regular file's content; "" when it cannot be opened or read to its end.
    static std::string md5File(const std::string& path);
    // Digest of all bytes of the text, NULs included.
    static std::string md5String(const std::string& text);

    // Whether the path exists; stores whether it is a directory in *isDirectory (when given).
    static bool fileExistsAtPath(const std::string& path, bool* isDirectory);
    // Modification time in seconds since 1970-01-01 UTC, 0 when unknown.
    static int64_t fileModifiyDateAtPath(const std::string& path);
    static bool isDirectory(const std::string& path);
    // Whether the path is a regular file that can be opened for reading; never blocks.
    static bool isFileExist(const std::string& path);

    // Whether every byte is an ASCII digit (true for "").
    static bool isPureNumWithString(const std::string& text);
    // Pieces before each delimiter (empty ones too) and the non-empty rest after the last one.
    static std::vector<std::string> split(const std::string& text, char delimiter);
    // Each element followed by the separator (up to its first NUL), the last one included.
    static std::string join(const std::vector<std::string>& parts, const std::string& separator);
    // The text after the last '.' of the whole path, or "".
    static std::string pathExtension(const std::string& path);
    // Replaces every occurrence of part, left to right; any empty argument leaves the text unchanged.
    static std::string replacePartOfString(const std::string& text, const std::string& part,
                                           const std::string& replacement);
    // Leading white space skipped, then "true" gives true; anything else gives false.
    static bool stringToBool(const std::string& text);
    // "" gives 0; otherwise std::stoi, with its std::invalid_argument and std::out_of_range.
    static int32_t stringToInt(const std::string& text);
    // A copy with A to Z lowered; every other byte unchanged.
    static std::string toLowerCase(const std::string& text);

    // Runs the block at once on the calling thread; an empty block is ignored.
    static void toviRunBlockOnMainThread(std::function<void()> block);
};
