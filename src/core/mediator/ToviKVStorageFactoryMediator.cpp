#include "tovi/ToviKVStorageFactoryMediator.h"

#include <stdexcept>

namespace {
const char* const kNoFactory = "注入类未实现VELKKVStorageFactoryProtocol必要方法";
}

ToviKVStorageFactoryMediator::ToviKVStorageFactoryMediator(const std::shared_ptr<ToviKVStorageFactoryProtocol>& factory,
                                                           const std::string& root, bool multiProcess)
    : factory_(factory), storageRoot_(root), multiProcess_(multiProcess) {
    requireFactory().initializeKVStorage(storageRoot_);
}

ToviKVStorageFactoryMediator::ToviKVStorageFactoryMediator(const ToviKVStorageFactoryMediator& other) = default;
ToviKVStorageFactoryMediator::ToviKVStorageFactoryMediator(ToviKVStorageFactoryMediator&& other) noexcept = default;
ToviKVStorageFactoryMediator& ToviKVStorageFactoryMediator::operator=(const ToviKVStorageFactoryMediator& other) =
    default;
ToviKVStorageFactoryMediator& ToviKVStorageFactoryMediator::operator=(ToviKVStorageFactoryMediator&& other) noexcept =
    default;
ToviKVStorageFactoryMediator::~ToviKVStorageFactoryMediator() = default;

ToviKVStorageFactoryProtocol& ToviKVStorageFactoryMediator::requireFactory() {
    if (!factory_) {
        throw std::runtime_error(kNoFactory);
    }
    return *factory_;
}

std::shared_ptr<ToviKVStorageMediator> ToviKVStorageFactoryMediator::createKVStorageWithName(const std::string& name) {
    return std::make_shared<ToviKVStorageMediator>(requireFactory().createKVStorageWithName(name, multiProcess_));
}

void ToviKVStorageFactoryMediator::initializeKVStorage(const std::string& root) {
    requireFactory().initializeKVStorage(root);
}
