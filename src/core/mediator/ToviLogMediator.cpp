#include "tovi/ToviLogMediator.h"

#include <utility>

namespace {
const char* const kTag = "[Tovi]";
}

ToviLogMediator::ToviLogMediator(const std::shared_ptr<VELKLogProtocol>& logProtocol) : logProtocol_(logProtocol) {}
ToviLogMediator::ToviLogMediator(const ToviLogMediator& other) = default;
ToviLogMediator::ToviLogMediator(ToviLogMediator&& other) noexcept = default;
ToviLogMediator& ToviLogMediator::operator=(const ToviLogMediator& other) = default;
ToviLogMediator& ToviLogMediator::operator=(ToviLogMediator&& other) noexcept = default;
ToviLogMediator::~ToviLogMediator() = default;

void ToviLogMediator::log(VELKLogLevel level, const std::string& file, int line, const std::string& function,
                          const std::string& message) {
    if (message.empty() || !logProtocol_) {
        return;
    }
    logProtocol_->log(level, kTag, file.c_str(), function.c_str(), line, message);
}
