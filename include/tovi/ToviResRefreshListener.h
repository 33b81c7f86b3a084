#pragma once

#include <map>
#include <memory>
#include <string>

#include "tovi/ToviExport.h"
#include "tovi/ToviModel.h"

// Hears of configuration changes of a facade's resources. Registered with Tovi::addResRefreshListener;
// calls come on the library's threads, never under a lock of the library, so a listener may add or
// remove listeners.
class TOVI_EXPORT ToviResRefreshListener {
public:
    virtual ~ToviResRefreshListener();
    // The first valid item obtained for the id since the facade was made.
    virtual void onResAdded(const std::string resId, const std::shared_ptr<ToviModel>& model);
    // A newly obtained item whose version, close flag, extra text or app version range differs.
    virtual void onResChanged(const std::string resId, const std::shared_ptr<ToviModel>& model);
    // After the facade's initial full update: every item the remote configuration holds.
    virtual void onResRefreshed(const std::map<std::string, std::shared_ptr<ToviModel>>& models);
};
