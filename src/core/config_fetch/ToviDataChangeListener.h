#pragma once

#include <memory>
#include <string>

#include "dalva/DalvaData.h"
#include "dalva/IDataChangeListener.h"

// Logs what the configuration client reports as changed; changes reach the library only through
// its next local read. Logged values have their "secretKey" replaced.
class ToviDataChangeListener : public dalva::IDataChangeListener {
public:
    void OnDataAdd(const std::string& key, const std::shared_ptr<dalva::DalvaData>& data) override;
    void OnDataChange(const std::string& key, const std::shared_ptr<dalva::DalvaData>& oldData,
                      const std::shared_ptr<dalva::DalvaData>& newData) override;
    void OnDataDelete(const std::string& key) override;
    void OnBizDataUpdate(const std::string& text) override;

    // The value as it may be logged: a JSON text with every "secretKey" member replaced, or a
    // placeholder for a text that is not JSON (it could hold a secret in any form).
    static std::string redactedValue(const std::shared_ptr<dalva::DalvaData>& data);
};
