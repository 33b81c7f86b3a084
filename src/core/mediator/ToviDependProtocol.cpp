#include "tovi/ToviDependProtocol.h"

ToviDependProtocol::ToviDependProtocol() = default;
ToviDependProtocol::ToviDependProtocol(const ToviDependProtocol& other) = default;
ToviDependProtocol& ToviDependProtocol::operator=(const ToviDependProtocol& other) = default;
ToviDependProtocol& ToviDependProtocol::operator=(ToviDependProtocol&& other) noexcept = default;
ToviDependProtocol::~ToviDependProtocol() = default;
