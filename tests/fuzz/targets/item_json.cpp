// The configuration item's JSON reader over any text: it never throws or crashes, and what it read
// survives a round trip through toJsonString() member for member.
// max_len: 4096

#include <string>

#include "fuzz/FuzzTarget.h"
#include "tovi/ToviConfigItem.h"

namespace {

// Every member the writer emits (everything but resType, isPresetResourceText, rootDir and
// fileModifyDate, which the JSON form does not carry back).
bool sameWrittenMembers(const ToviConfigItem& a, const ToviConfigItem& b) {
    return a.id == b.id && a.task_id == b.task_id && a.version == b.version && a.res_ver == b.res_ver &&
           a.size == b.size && a.md5 == b.md5 && a.downloadUrl == b.downloadUrl &&
           a.compOrigFileDownUrl == b.compOrigFileDownUrl && a.compressSize == b.compressSize &&
           a.autoDownload == b.autoDownload && a.close == b.close &&
           a.forbidMobileNetAutoDownload == b.forbidMobileNetAutoDownload && a.app_min_ver == b.app_min_ver &&
           a.app_max_ver == b.app_max_ver && a.relativeLocalPath == b.relativeLocalPath &&
           a.sourceRelativeLocalPath == b.sourceRelativeLocalPath && a.innerMd5 == b.innerMd5 &&
           a.fileExtra == b.fileExtra && a.isEncrypted == b.isEncrypted && a.secretKey == b.secretKey &&
           a.secretMd5 == b.secretMd5 && a.sub_files == b.sub_files && a.forceUpdate == b.forceUpdate &&
           a.noNeedUnZip == b.noNeedUnZip && a.downloadOrder == b.downloadOrder && a.timestamp == b.timestamp &&
           a.cdnId == b.cdnId && a.isUnzippedBuiltInSourceText == b.isUnzippedBuiltInSourceText;
}

}  // namespace

TOVI_FUZZ_TARGET(item_json) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const ToviConfigItem item(text);

    const std::string written = item.toJsonString();
    const ToviConfigItem readBack(written);
    TOVI_FUZZ_CHECK(sameWrittenMembers(item, readBack), "a written item reads back with the same members");
    TOVI_FUZZ_CHECK(readBack.isPresetResourceText.empty() && readBack.resType.empty() && readBack.fileModifyDate == 0,
                    "members the JSON form does not carry come back empty");
    // The writer's text is stable: writing what was read back gives the same text.
    TOVI_FUZZ_CHECK(readBack.toJsonString() == written, "writing a read-back item gives the same text");

    // A copy is the same item; the derived texts only need to be computable.
    const ToviConfigItem copy(item);
    TOVI_FUZZ_CHECK(sameWrittenMembers(item, copy), "a copy has the same members");
    TOVI_FUZZ_CHECK(copy.identifier() == item.identifier() && copy.description() == item.description(),
                    "a copy has the same identifier and description");
    TOVI_FUZZ_CHECK(item.isBigRes() == !item.sub_files.empty(), "isBigRes follows sub_files");
    return 0;
}
