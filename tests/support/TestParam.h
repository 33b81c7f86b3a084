#pragma once

#include <memory>
#include <string>

#include "tovi/ToviParam.h"
#include "tovi/VELKDownloadProtocol.h"

namespace tovi::test {

// Parameters that pass checkValid: the four identity strings, a MemoryStorageFactory, a
// NullFileProtocol and the given download protocol (a NullDownloadProtocol when empty); the
// download root is root + "/res" and the key-value root root + "/kv". Nothing else is injected.
std::shared_ptr<ToviParam> makeTestParam(const std::string& root,
                                         std::shared_ptr<VELKDownloadProtocol> downloadProtocol = nullptr);

}  // namespace tovi::test
