#pragma once

// The library as a host runs it, once per LibraryRun: initSDK with the default downloader, zip
// extractor, key-value storage and logger, the configuration client pointed at the benchmark's tree,
// and the facade of the benchmark's identity. Each run starts from fresh storage roots below its
// folder, so nothing it loads can be answered locally.

#include <memory>
#include <string>
#include <vector>

#include "tovi/Tovi.h"
#include "tovi/ToviParam.h"

namespace e2ebench {

struct LoadOutcome {
    bool ok = false;
    std::string error;  // why it failed, for the benchmark's error line
};

class LibraryRun {
public:
    // Makes <folder>/res and <folder>/kv (with the client's endpoint file naming configBaseUrl) and
    // starts the library. The folder must not exist yet. Only one run may exist at a time.
    LibraryRun(const std::string& folder, const std::string& configBaseUrl);
    // Stops the library (destorySDK); the folder stays.
    ~LibraryRun();
    LibraryRun(const LibraryRun&) = delete;
    LibraryRun& operator=(const LibraryRun&) = delete;

    // False when the facade is missing.
    bool started() const { return facade_ != nullptr; }
    // Waits until the configuration client holds every item (its start-up full update has been
    // applied), so a timed load does not race it; false after the hang guard.
    bool waitForItems(const std::vector<std::string>& ids);

    // loadLatestWithId, waited for.
    LoadOutcome load(const std::string& id);
    // batchLoadWithIds, waited for (the call itself blocks until the batch completes).
    LoadOutcome batch(const std::vector<std::string>& ids);

    Tovi& facade() { return *facade_; }

private:
    std::shared_ptr<ToviParam> param_;
    std::shared_ptr<Tovi> facade_;
};

// The body of a measuring child ("--e2e_child=..."): starts a LibraryRun in `folder`, waits for the
// item and loads it (or, with an empty id, only starts and stops). The exit code: 0 on success.
int runColdLoadChild(const std::string& folder, const std::string& configBaseUrl, const std::string& id);

}  // namespace e2ebench
