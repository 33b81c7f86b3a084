// Runs one download of the default downloader in a process of its own and prints what it reports:
//   tovi_download_child fsize LIMIT URL PATH   the file size limit (RLIMIT_FSIZE) makes writes fail
//   tovi_download_child unload URL PATH        returns from main while the download still runs, so
//                                              the library's exit-time teardown has to end it
// Lines: "progress" once at the first progress, "completion CODE DOMAIN ERRORCODE TEXT" per completion.

#include <signal.h>
#include <sys/resource.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "tovi/ToviDownloadImpl.h"

namespace {

std::mutex gMutex;
std::condition_variable gChanged;
bool gProgressed = false;
bool gCompleted = false;

void print(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void start(const std::string& url, const std::string& path) {
    static ToviDownloadImpl downloader;
    downloader.downloadWithUrl(
        url, path, VELKDownloadPriority{},
        [](int, int) {
            std::lock_guard<std::mutex> lock(gMutex);
            if (!gProgressed) print("progress");
            gProgressed = true;
            gChanged.notify_all();
        },
        [](int code, std::shared_ptr<ToviError> error) {
            std::lock_guard<std::mutex> lock(gMutex);
            std::string text = "completion " + std::to_string(code);
            if (error) {
                auto info = error->userInfo();
                std::string message = info.count("message") ? info["message"] : error->localizedDescription();
                text += " " + error->domain() + " " + std::to_string(error->code()) + " " + message;
            }
            print(text);
            gCompleted = true;
            gChanged.notify_all();
        });
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "fsize" && argc == 5) {
        // The default action of SIGXFSZ ends the process; ignored, the write fails with EFBIG.
        ::signal(SIGXFSZ, SIG_IGN);
        const rlim_t limit = std::strtoull(argv[2], nullptr, 10);
        struct rlimit rl = {limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) return 2;
        start(argv[3], argv[4]);
        std::unique_lock<std::mutex> lock(gMutex);
        gChanged.wait(lock, [] { return gCompleted; });
        return 0;
    }
    if (mode == "unload" && argc == 4) {
        start(argv[2], argv[3]);
        std::unique_lock<std::mutex> lock(gMutex);
        gChanged.wait(lock, [] { return gProgressed || gCompleted; });
        print("returning");
        return 0;  // the download is still running
    }
    return 2;
}
