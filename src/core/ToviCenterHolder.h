#pragma once

#include <memory>

#include "tovi/ToviLogMediator.h"

class ToviCenterImpl;
class ToviFileDownloader;

// Process-wide state behind ToviCenter's static getters: three slots (the centre, its file
// download scheduler, its log mediator), each read and written atomically, so any thread may read
// them while another starts or stops the SDK.
//
// Library code reads them only through the counted getters below: the reference it gets keeps the
// object alive for its use even if the slot is emptied meanwhile. ToviCenter's raw getters are for
// hosts.
//
// At unload (LibraryThreads' teardown, stage Loads: before the transfers and the configuration
// client are stopped) the holder silences the host's callbacks for good, then takes a centre still
// installed down as destorySDK does, except that the facades are released without being destroyed
// first. So the loads that end then, and the transfers stopped after, reach nobody: the host's
// objects may be going away.
class ToviCenterHolder {
public:
    // True from the start of the unload on: no callback of the host's is called any more (the
    // facade's callbacks and the refresh listeners check it just before each call).
    static bool unloading();

    // A counted reference, so a logger cleared by another thread meanwhile stays alive for the call.
    static std::shared_ptr<ToviLogMediator> logger();
    // Installs (or, with null, clears) the logger. A replaced mediator is kept until the process ends,
    // because ToviCenter::logger() may have handed out its raw address.
    static void setLogger(const std::shared_ptr<ToviLogMediator>& logger);

    // The running centre's scheduler, or null.
    static std::shared_ptr<ToviFileDownloader> fileDownloader();
    // The running centre, or null.
    static std::shared_ptr<ToviCenterImpl> center();

    // Fills the three slots from a centre that is completely built.
    static void install(const std::shared_ptr<ToviCenterImpl>& center);
    // Empties the three slots and hands back the centre that was installed (null when none was).
    static std::shared_ptr<ToviCenterImpl> takeCenter();
};
