#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "tovi/ToviExport.h"

// Error domains and user-info keys shared by the whole library.
inline constexpr const char* kToviErrorDomain = "ToviErrorDomain";
inline constexpr const char* kToviLocalResErrorDomain = "ToviLocalResErrorDomain";
inline constexpr const char* kToviUnzipErrorDomain = "ToviUnzipErrorDomain";
inline constexpr const char* kToviDownloaderErrorDomain = "com.tovi.error.downloader";
inline constexpr const char* kToviFileErrorDomain = "com.tovi.error.file";
inline constexpr const char* kToviLocalizedDescriptionKey = "LocalizedDescription";
inline constexpr const char* kToviMessageKey = "message";

// The library's one error type. Failures travel as std::shared_ptr<ToviError>; empty means success.
class TOVI_EXPORT ToviError {
public:
    using UserInfo = std::unordered_map<std::string, std::string>;

    ToviError(const std::string& domain, int code, const UserInfo& userInfo);
    ToviError(const ToviError& other);
    ToviError(ToviError&& other) noexcept;
    ToviError& operator=(const ToviError& other);
    ToviError& operator=(ToviError&& other) noexcept;
    ~ToviError();

    int code() const;
    std::string domain() const;
    UserInfo userInfo() const;
    std::string localizedDescription() const;

    // Domain "ToviErrorDomain", the message under "message"; the description stays empty.
    static std::shared_ptr<ToviError> errorWithCode(int code, const std::string& message);

private:
    std::string domain_;
    int code_;
    UserInfo userInfo_;
    std::string localizedDescription_;
};
