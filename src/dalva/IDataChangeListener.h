#pragma once

#include <memory>
#include <string>

#include "dalva/DalvaData.h"

namespace dalva {

// Hears what an answer changed in the local data, on the service's worker thread, after the change
// is applied and persisted.
class IDataChangeListener {
public:
    virtual ~IDataChangeListener();
    virtual void OnDataAdd(const std::string& key, const std::shared_ptr<DalvaData>& data) = 0;
    virtual void OnDataChange(const std::string& key, const std::shared_ptr<DalvaData>& oldData,
                              const std::shared_ptr<DalvaData>& newData) = 0;
    virtual void OnDataDelete(const std::string& key) = 0;
    // The "biz" text of a full answer that carried one.
    virtual void OnBizDataUpdate(const std::string& text) = 0;
};

}  // namespace dalva
