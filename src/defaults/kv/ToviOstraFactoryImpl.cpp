#include "tovi/ToviOstraFactoryImpl.h"

#include <utility>

#include "ostra/Ostra.h"
#include "tovi/ToviOstraImpl.h"

ToviOstraFactoryImpl::ToviOstraFactoryImpl() = default;
ToviOstraFactoryImpl::ToviOstraFactoryImpl(const ToviOstraFactoryImpl& other) : ToviKVStorageFactoryProtocol(other) {}
ToviOstraFactoryImpl::ToviOstraFactoryImpl(ToviOstraFactoryImpl&& other) noexcept
    : ToviKVStorageFactoryProtocol(std::move(other)) {}
ToviOstraFactoryImpl& ToviOstraFactoryImpl::operator=(const ToviOstraFactoryImpl&) { return *this; }
ToviOstraFactoryImpl& ToviOstraFactoryImpl::operator=(ToviOstraFactoryImpl&&) noexcept { return *this; }
ToviOstraFactoryImpl::~ToviOstraFactoryImpl() = default;

std::shared_ptr<ToviKVStorageProtocol> ToviOstraFactoryImpl::createKVStorageWithName(const std::string& name,
                                                                                     bool multiProcess) {
    if (name.empty()) return nullptr;
    return std::make_shared<ToviOstraImpl>(name, multiProcess);
}

void ToviOstraFactoryImpl::initializeKVStorage(const std::string& rootDir) {
    ostra::Ostra::initializeOstra(rootDir, ostra::StoreLogLevel::Info, nullptr);
}
