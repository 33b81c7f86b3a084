#pragma once

#include <string>

namespace dalva {

// One configuration entry: its key (a resource id) and its value (the JSON text of one item).
struct DalvaData {
    std::string key;
    std::string value;
};

}  // namespace dalva
