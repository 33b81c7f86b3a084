#pragma once

#include <string>

namespace tovi {

// ToviUtil::checkMD5ForFileStrict for a file whose digest is already known (fileMd5), so the file
// is not read: the same tests of the path, the same answer and the same log line on a mismatch.
bool checkKnownMD5ForFileStrict(const std::string& path, const std::string& md5, const std::string& fileMd5);

}  // namespace tovi
