#include "tovi/ToviParam.h"

#include <atomic>
#include <utility>

#include "core/mediator/ToviMediatorCenter.h"
#include "core/util/ToviFileHelper.h"

namespace {
constexpr int kInvalidParamCode = 10002;
}

ToviParam::ToviParam() = default;
ToviParam::ToviParam(const ToviParam& other) = default;
ToviParam::ToviParam(ToviParam&& other) noexcept = default;
ToviParam& ToviParam::operator=(const ToviParam& other) = default;
ToviParam& ToviParam::operator=(ToviParam&& other) noexcept = default;
ToviParam::~ToviParam() = default;

std::shared_ptr<ToviError> ToviParam::checkValid() {
    if (appVersion.empty()) return ToviError::errorWithCode(kInvalidParamCode, "外部配置错误：未设置appVersion");
    if (vorim.empty()) return ToviError::errorWithCode(kInvalidParamCode, "外部配置错误：未设置vorim");
    if (deviceType.empty()) return ToviError::errorWithCode(kInvalidParamCode, "外部配置错误：未设置deviceType");
    if (systemVersion.empty()) {
        return ToviError::errorWithCode(kInvalidParamCode, "外部配置错误：未设置systemVersion");
    }
    return checkValidDepends(depends);
}

std::shared_ptr<ToviError> ToviParam::checkValidDepends(const ToviDependProtocol& depends) {
    if (!depends.kvStorageFactory) {
        return ToviError::errorWithCode(kInvalidParamCode, "外部配置错误：未注入VELKKVStorageFactoryProtocol");
    }
    if (!depends.fileProtocol) {
        return ToviError::errorWithCode(kInvalidParamCode, "外部配置错误：未注入VELKFileProtocol");
    }
    if (!depends.downloadProtocol) {
        return ToviError::errorWithCode(kInvalidParamCode, "外部配置错误：未注入VELKDownloadProtocol");
    }
    return nullptr;
}

void ToviParam::initMediatorCenter() {
    // Built aside first: a constructor that throws leaves the previous centre in place.
    setMediators(*this, buildMediatorCenter(*this));
}

std::shared_ptr<ToviMediatorCenter> mediatorsOf(const ToviParam& param) {
    return std::atomic_load(&param.mediatorCenter);
}

void setMediators(ToviParam& param, std::shared_ptr<ToviMediatorCenter> center) {
    std::atomic_store(&param.mediatorCenter, std::move(center));
}

std::shared_ptr<ToviMediatorCenter> buildMediatorCenter(const ToviParam& param) {
    const std::string kvRoot = effectiveKvStorageRoot(param.kvStorageRoot, ToviFileHelper::homeDirectory());
    return std::make_shared<ToviMediatorCenter>(param.depends, param.downloadStorageRoot, kvRoot,
                                                param.enableMultiProcess);
}
