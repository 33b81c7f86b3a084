#include "dalva/DalvaConfig.h"

namespace dalva {

DalvaConfig::DalvaConfig()
    : presetNumber(0), targetFlag(0), configNumber(0), configMode(0), configFlag(false) {}

}  // namespace dalva
