#include "tovi/ToviError.h"

#include <utility>

ToviError::ToviError(const std::string& domain, int code, const UserInfo& userInfo)
    : domain_(domain), code_(code), userInfo_(userInfo) {
    auto it = userInfo_.find(kToviLocalizedDescriptionKey);
    if (it != userInfo_.end()) {
        localizedDescription_ = it->second;
    }
}

ToviError::ToviError(const ToviError& other) = default;

ToviError::ToviError(ToviError&& other) noexcept
    : domain_(std::move(other.domain_)),
      code_(other.code_),
      userInfo_(std::move(other.userInfo_)),
      localizedDescription_(std::move(other.localizedDescription_)) {
    other.domain_.clear();
    other.userInfo_.clear();
    other.localizedDescription_.clear();
}

ToviError& ToviError::operator=(const ToviError& other) = default;

ToviError& ToviError::operator=(ToviError&& other) noexcept {
    if (this != &other) {
        domain_ = std::move(other.domain_);
        code_ = other.code_;
        userInfo_ = std::move(other.userInfo_);
        localizedDescription_ = std::move(other.localizedDescription_);
        other.domain_.clear();
        other.userInfo_.clear();
        other.localizedDescription_.clear();
    }
    return *this;
}

ToviError::~ToviError() = default;

int ToviError::code() const { return code_; }

std::string ToviError::domain() const { return domain_; }

ToviError::UserInfo ToviError::userInfo() const { return userInfo_; }

std::string ToviError::localizedDescription() const { return localizedDescription_; }

std::shared_ptr<ToviError> ToviError::errorWithCode(int code, const std::string& message) {
    return std::make_shared<ToviError>(kToviErrorDomain, code, UserInfo{{kToviMessageKey, message}});
}
