// The interfaces' destructors, defined once here so each interface's vtable has one home.

#include "dalva/IDataChangeListener.h"
#include "dalva/IEnvironment.h"
#include "dalva/ILocalDataInitListener.h"
#include "dalva/ILog.h"
#include "dalva/ITransport.h"

namespace dalva {

ILog::~ILog() = default;
ITransport::~ITransport() = default;
IEnvironment::~IEnvironment() = default;
IDataChangeListener::~IDataChangeListener() = default;
ILocalDataInitListener::~ILocalDataInitListener() = default;

}  // namespace dalva
