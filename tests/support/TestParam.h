#pragma once

#include <memory>
#include <string>

#include "tovi/ToviParam.h"
#include "tovi/VELKDownloadProtocol.h"
#include "tovi/VELKLogProtocol.h"

namespace tovi::test {

// Parameters that pass checkValid: the four identity strings, a MemoryStorageFactory, a
// NullFileProtocol and the given download protocol (a NullDownloadProtocol when empty); the
// download root is root + "/res" and the key-value root root + "/kv". Nothing else is injected.
std::shared_ptr<ToviParam> makeTestParam(const std::string& root,
                                         std::shared_ptr<VELKDownloadProtocol> downloadProtocol = nullptr);

// Parameters as a host gives them with the library's own parts: the same four identity strings,
// the key-value store (ToviOstraFactoryImpl), the zip extractor (ToviFileImpl) and the downloader
// (ToviDownloadImpl), the roots given and the log protocol given (none when empty).
std::shared_ptr<ToviParam> makeDefaultPartsParam(const std::string& downloadRoot, const std::string& kvRoot,
                                                 std::shared_ptr<VELKLogProtocol> logProtocol = nullptr);

}  // namespace tovi::test
