// A second process for the store's lock and file tests. It reads one command per line from
// standard input and answers each with one line:
//   open PATH                  opens (creating) the file for the commands below -> ok | fail
//   lock shared|exclusive      ProcessFileLock::lock (waits)                   -> ok | fail
//   trylock shared|exclusive   ProcessFileLock::try_lock                       -> ok | busy | fail
//   unlock shared|exclusive    ProcessFileLock::unlock                         -> ok | fail
//   probe                      what others hold, seen through a fresh open     -> none | shared | exclusive
//   resize N                   sets the file's length to N bytes               -> ok | fail
//   exit

#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "ostra/FoundationTestSupport.h"
#include "ostra/ProcessFileLock.h"
#include "platform/Platform.h"

namespace platform = tovi::platform;

namespace {

void answer(const std::string& text) {
    std::fflush(stdout);  // store log lines first
    std::cout << text << std::endl;
}

bool parseKind(const std::string& word, ostra::LockKind* kind) {
    if (word == "shared") {
        *kind = ostra::LockKind::Shared;
        return true;
    }
    if (word == "exclusive") {
        *kind = ostra::LockKind::Exclusive;
        return true;
    }
    return false;
}


}  // namespace

int main() {
    std::string path;
    platform::FileHandle file = platform::kInvalidFile;
    std::unique_ptr<ostra::ProcessFileLock> lock;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "exit") break;
        if (command == "open") {
            words >> path;
            int error = 0;
            file = platform::openOrCreateOwnerOnly(path, &error);
            lock = std::make_unique<ostra::ProcessFileLock>(file);
            answer(file == platform::kInvalidFile ? "fail" : "ok");
        } else if (command == "lock" || command == "trylock" || command == "unlock") {
            std::string word;
            words >> word;
            ostra::LockKind kind;
            if (!lock || !parseKind(word, &kind)) {
                answer("fail");
                continue;
            }
            if (command == "lock") {
                answer(lock->lock(kind) ? "ok" : "fail");
            } else if (command == "unlock") {
                answer(lock->unlock(kind) ? "ok" : "fail");
            } else {
                bool tryAgain = false;
                const bool locked = lock->try_lock(kind, &tryAgain);
                answer(locked ? "ok" : (tryAgain ? "busy" : "fail"));
            }
        } else if (command == "probe") {
            answer(ostra::test::probeLock(path));
        } else if (command == "resize") {
            unsigned long long size = 0;
            words >> size;
            int error = 0;
            answer(platform::setFileSize(file, size, &error) ? "ok" : "fail");
        } else {
            answer("fail");
        }
    }
    return 0;
}
