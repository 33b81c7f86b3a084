#include "core/util/DigestLevers.h"

namespace tovi {

DigestLevers& digestLevers() {
    // Never destroyed: library threads may still read it while the process exits.
    static DigestLevers* const levers = new DigestLevers();
    return *levers;
}

}  // namespace tovi
